/*
 * Creates a CA and a server certificate in three runs of the openssl program, which hand their
 * results on as files in one directory. The first run makes the CA, the second a server key and a
 * signing request, and the third signs that request with the CA key. The first failing step ends
 * the sequence, and files already written stay in the directory.
 */
#include "testing/fakehttp/tls.h"

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "testing/fakehttp/process.h"

namespace fakehttp {
namespace {

// Accepts "a.example" and "*.example", but not "*." or a "*" elsewhere. Names go unescaped into
// the extension file, where a comma would start another entry and a line break another setting.
bool ValidName(const std::string& name) {
  std::string_view rest = name;
  if (rest.rfind("*.", 0) == 0) rest.remove_prefix(2);
  if (rest.empty()) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// After the insert args[1] is the subcommand, such as "req", which the error message names.
base::Error Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = RunProgram(args);
  if (!r.ok()) return base::Wrap(r.error(), "test certificates");
  if (r->exit_code != 0) return base::Errorf("test certificates: openssl {} failed: {}", args[1], r->err);
  return nullptr;
}

}  // namespace

base::Error MakeTestCertificates(const std::string& dir, const std::vector<std::string>& dns_names,
                                 TestCertificates* out) {
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : dns_names) {
    if (!ValidName(n)) return base::NewError("test certificates: invalid name " + base::Quote(n));
    san += ",DNS:" + n;
  }
  // The paths are set before any file exists, so after an error they may name missing files.
  out->ca_file = dir + "/ca.pem";
  out->cert_file = dir + "/cert.pem";
  out->key_file = dir + "/key.pem";
  const std::string ca_key = dir + "/ca-key.pem", csr = dir + "/cert.csr", ext = dir + "/cert.ext";
  BASE_RETURN_IF_ERROR(Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-days", "2", "-subj", "/CN=fakehttp test CA", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                "-keyout", ca_key, "-out", out->ca_file}));
  BASE_RETURN_IF_ERROR(Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-subj", "/CN=localhost", "-keyout", out->key_file, "-out", csr}));
  {
    std::ofstream f(ext);
    f << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    if (!f) return base::NewError("test certificates: cannot write " + ext);
  }
  // The names and usages come from the extension file; the request itself carries only the subject
  // and key.
  BASE_RETURN_IF_ERROR(Openssl({"x509", "-req", "-in", csr, "-CA", out->ca_file, "-CAkey", ca_key, "-CAcreateserial",
                                "-days", "2", "-extfile", ext, "-out", out->cert_file}));
  std::ifstream in(out->ca_file);
  std::stringstream ss;
  ss << in.rdbuf();
  out->ca_pem = ss.str();
  if (out->ca_pem.empty()) return base::NewError("test certificates: empty CA file");
  return nullptr;
}

}  // namespace fakehttp
