# Every library comes from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
# The task database: SQLiteCpp over Debian's SQLite.
find_package(SQLiteCpp REQUIRED)

# The window: GTK 3 and WebKitGTK 4.1; Brotli and OpenSSL for the embedded
# front-end.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL 3 REQUIRED)
# RE2: linear-time regular expressions for outside input (personal-data rules).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libarchive: skill packages (zip, with deflate, Zstandard, XZ, LZMA and BZIP2
# entries) and the bank's certificate bundle (zip, read in memory).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# libcurl: the one HTTP client towards outside services.
find_package(CURL REQUIRED)
# Desktop control on X11: XTest input, RandR monitors, libpng for screenshots.
pkg_check_modules(X11DESKTOP REQUIRED IMPORTED_TARGET x11 xtst xrandr)
find_package(PNG REQUIRED)
# ICU: UTS #46 processing of international domain names in links.
find_package(ICU REQUIRED COMPONENTS uc)
