// Any bytes as the user's certificate bundle: the zip reader must answer the
// two texts or an error, within its entry limit.
#include "fuzz_target.hpp"
#include "teller/bundle.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

KELO_FUZZ_TARGET_MAIN(teller_bundle) {
  auto read = kelo::teller::read_teller_zip_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (read) {
    if (read->cert_pem.size() > kelo::teller::kMaxBundleEntryBytes) std::abort();
    if (read->key_pem.size() > kelo::teller::kMaxBundleEntryBytes) std::abort();
  } else if (read.error().empty()) {
    std::abort();
  }
  return 0;
}
