#pragma once
// Certificates for the tests' TLS peers, made with OpenSSL when first asked
// for and kept in memory only: a throwaway CA, a server certificate for
// 127.0.0.1 and localhost, a client it issued, and a stranger issued by
// another CA. No key of any real service, nothing written to disk.
#include <string>

namespace kelo::test {

struct PemIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string subject;  // "/CN=…" as the server logs it
};

struct TestPki {
  PemIdentity ca;
  PemIdentity server;
  PemIdentity client;
  PemIdentity other_ca;
  PemIdentity stranger;        // a client certificate from the other CA
  PemIdentity other_server;    // a server certificate from the other CA
};

// Made once per process.
const TestPki& test_pki();

}  // namespace kelo::test
