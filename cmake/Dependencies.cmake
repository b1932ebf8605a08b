# Every library comes from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# RE2: linear-time regular expressions for outside input (personal-data rules).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libcurl: the one HTTP client towards outside services.
find_package(CURL REQUIRED)
# The task database: SQLiteCpp over Debian's SQLite.
find_package(SQLiteCpp REQUIRED)
