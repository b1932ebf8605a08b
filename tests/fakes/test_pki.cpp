#include "fakes/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kelo::test {

namespace test_pki_detail {

struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  PemIdentity pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Kind { Ca, Server, Client };

Made make(const std::string& cn, Kind kind, const Made* issuer, long serial) {
  Made m;
  m.key = EVP_EC_gen("P-256");
  if (!m.key) throw std::runtime_error("test key");
  m.cert = X509_new();
  X509_set_version(m.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 60L * 60 * 24 * 30);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(issuer_cert));
  switch (kind) {
    case Kind::Ca:
      add_ext(m.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(m.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(m.cert, issuer_cert, NID_subject_key_identifier, "hash");
      break;
    case Kind::Server:
      add_ext(m.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(m.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      add_ext(m.cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      break;
    case Kind::Client:
      add_ext(m.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(m.cert, issuer_cert, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256()) == 0) throw std::runtime_error("test signature");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cert_bio.get(), m.cert);
  m.pem.cert_pem = bio_text(cert_bio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(key_bio.get(), m.key, nullptr, nullptr, 0, nullptr, nullptr);
  m.pem.key_pem = bio_text(key_bio.get());
  m.pem.subject = "/CN=" + cn;
  return m;
}

void release(Made& m) {
  EVP_PKEY_free(m.key);
  X509_free(m.cert);
}

TestPki build() {
  Made ca = make("Kelo Test CA", Kind::Ca, nullptr, 1);
  Made server = make("127.0.0.1", Kind::Server, &ca, 2);
  Made client = make("kelo-test-client", Kind::Client, &ca, 3);
  Made other = make("Other Test CA", Kind::Ca, nullptr, 4);
  Made stranger = make("stranger", Kind::Client, &other, 5);
  Made other_server = make("127.0.0.1", Kind::Server, &other, 6);
  TestPki pki{ca.pem, server.pem, client.pem, other.pem, stranger.pem, other_server.pem};
  for (Made* m : {&ca, &server, &client, &other, &stranger, &other_server}) release(*m);
  return pki;
}

}  // namespace test_pki_detail

const TestPki& test_pki() {
  static const TestPki pki = test_pki_detail::build();
  return pki;
}

}  // namespace kelo::test
