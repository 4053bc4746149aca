#pragma once
// A certificate authority made for one test run, and a certificate it signed for 127.0.0.1: what the
// HTTPS and TLS stand-ins serve with, and what the client under test is told to trust.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qz::testing {

struct TestAuthority {
  std::filesystem::path ca;    // the authority's certificate
  std::filesystem::path cert;  // the server's, for IP 127.0.0.1
  std::filesystem::path key;   // its key
  bool made = false;
};

inline TestAuthority make_test_authority(const std::filesystem::path& dir) {
  const std::string cmd =
      "cd '" + dir.native() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
      " -out ca.pem -days 2 -subj '/CN=qz test authority' 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext 2>/dev/null";
  return TestAuthority{dir / "ca.pem", dir / "server.pem", dir / "server.key", std::system(cmd.c_str()) == 0};
}

}  // namespace qz::testing
