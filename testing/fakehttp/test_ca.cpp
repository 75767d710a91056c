// A throw-away certificate authority for TLS tests, made with OpenSSL:
// P-256 keys, two days of validity.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>

#include "testing/fakehttp/server.h"

namespace fakehttp {
namespace {

// F is a template argument, so the deleter stores no function pointer and each alias below is tied
// to the one OpenSSL free function that fits its type.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Runs the given writer against a memory BIO and returns what it wrote. An empty string means
// failure, which Make checks for after all three calls.
std::string Pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and carry no terminating NUL, so they are copied by length before
  // bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

// Value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies the
// certificates that "hash" and "keyid" are computed from: the subject's own key and the issuer's
// identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills in everything but issuer, extensions and signature, which the caller adds in that order.
Cert NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert cert(X509_new());
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a clock running slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

base::Result<TestCA> TestCA::Make(const std::vector<std::string>& names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return base::NewError("fakehttp: key generation failed");

  Cert ca = NewCert(ca_key.get(), "fakehttp test authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // Signing comes last because the signature covers the issuer and all extensions. The subject key
  // identifier must be on ca before the server certificate's "keyid" is built from it.
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::NewError("fakehttp: signing the test authority failed");
  }

  std::string san;
  for (const std::string& n : names) {
    in6_addr a6{};
    in_addr a4{};
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  // Without names the certificate has only the common name "localhost" and no subjectAltName,
  // since the extension is skipped for an empty list.
  Cert cert = NewCert(key.get(), names.empty() ? "localhost" : names.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  if ((!san.empty() && !AddExt(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      !AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::NewError("fakehttp: signing the server certificate failed");
  }

  TestCA out;
  out.ca_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.cert_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // The null cipher leaves the server key unencrypted. The authority's key is not exported, so
  // nothing more can be signed with it once Make returns.
  out.key_pem =
      Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty()) {
    return base::NewError("fakehttp: writing PEM failed");
  }
  return out;
}

}  // namespace fakehttp
