// Reading the NIST CAVP response files of the python3-cryptography-vectors package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cavp {

// Folder of the installed vectors: $ORVANE_CRYPT_VECTORS if set, otherwise
// the package's folder as dpkg lists it. Empty if neither.
std::string VectorRoot();

std::vector<uint8_t> FromHex(const std::string &Hex);

// One case: the "key = value" lines since the previous case, plus the values
// of the enclosing "[name = value]" section headers (as "[name]").
struct Record {
  std::map<std::string, std::string> Fields;
  int Line = 0;  // where the case ends, for failure messages
  const std::string &Get(const std::string &Key) const;
};

// Splits a response file into cases; a case ends with the line whose key is
// EndKey ("MD" for hashes, "Result" for signatures). Fields that persist
// across cases in these files (the modulus "n") are carried forward.
std::vector<Record> ReadRecords(const std::string &Path, const std::string &EndKey);

// The 2048-bit SHA-256 cases of the RSA PKCS#1 v1.5 verification files.
struct SigCase {
  std::vector<uint8_t> N, E, Msg, S;
  bool Pass;
  std::string Where;
};
std::vector<SigCase> Rsa2048Sha256Cases();

}  // namespace cavp
