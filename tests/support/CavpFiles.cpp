// Reading the NIST CAVP response files of the python3-cryptography-vectors package.
#include "tests/support/CavpFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace cavp {

namespace {

// Turns published signature test vectors into cases a test can loop over. Rsa2048Sha256Cases
// builds two paths under the root that VectorRoot finds, has ReadRecords cut each file into
// records of text fields, then filters them and decodes the hex numbers. Trim strips the blanks
// and carriage returns around lines, keys and values. Unreadable files, missing fields and
// odd-length hex end in a runtime_error, so a bad vector file can't pass as an empty one.
std::string Trim(const std::string &Text) {
  size_t Begin = Text.find_first_not_of(" \t\r\n");
  if (Begin == std::string::npos) {
    return "";
  }
  size_t End = Text.find_last_not_of(" \t\r\n");
  return Text.substr(Begin, End - Begin + 1);
}

}  // namespace

std::string VectorRoot() {
  if (const char *Override = std::getenv("ORVANE_CRYPT_VECTORS")) {
    return Override;
  }
  // The package's own file list says where this machine keeps it.
  FILE *Pipe = popen("dpkg -L python3-cryptography-vectors 2>/dev/null", "r");
  if (Pipe == nullptr) {
    return "";
  }
  const std::string Suffix = "/cryptography_vectors";
  char Buffer[4096] = {};
  std::string Root;
  while (std::fgets(Buffer, sizeof(Buffer), Pipe) != nullptr) {
    std::string Line = Trim(Buffer);
    // Files below the folder don't end in the suffix, so only the folder's own line matches. The
    // first match is kept, while the loop still reads to the end before pclose.
    if (Root.empty() && Line.size() > Suffix.size() &&
        Line.compare(Line.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
      Root = Line;
    }
  }
  pclose(Pipe);
  return Root;
}

std::vector<uint8_t> FromHex(const std::string &Hex) {
  if (Hex.size() % 2 != 0) {
    throw std::runtime_error("odd hex length: " + Hex);
  }
  std::vector<uint8_t> Bytes(Hex.size() / 2);
  for (size_t I = 0; I < Bytes.size(); I++) {
    // Two digits make one byte: for "01ff", I = 1 reads "ff" at offset 2 and stores 255.
    Bytes[I] = static_cast<uint8_t>(std::stoul(Hex.substr(2 * I, 2), nullptr, 16));
  }
  return Bytes;
}

const std::string &Record::Get(const std::string &Key) const {
  auto It = Fields.find(Key);
  if (It == Fields.end()) {
    throw std::runtime_error("case ending at line " + std::to_string(Line) + " has no " + Key);
  }
  return It->second;
}

std::vector<Record> ReadRecords(const std::string &Path, const std::string &EndKey) {
  std::ifstream In(Path);
  if (!In) {
    throw std::runtime_error("cannot open " + Path);
  }
  std::vector<Record> Records;
  std::map<std::string, std::string> Section;  // "[mod]", "n": valid until replaced
  Record Current;
  std::string Text;
  int LineNumber = 0;
  while (std::getline(In, Text)) {
    LineNumber++;
    Text = Trim(Text);
    if (Text.empty() || Text[0] == '#') {
      continue;
    }
    if (Text[0] == '[') {
      size_t Equal = Text.find('=');
      // For "[mod = 2048]" Equal is 5, so the name is the 4 characters from 1 and the value the 5
      // from 6, both then trimmed. A header without '=' loses just its brackets.
      std::string Name = Trim(Text.substr(1, (Equal == std::string::npos ? Text.size() - 1 : Equal) - 1));
      std::string Value = Equal == std::string::npos ? "" : Trim(Text.substr(Equal + 1, Text.size() - Equal - 2));
      Section["[" + Name + "]"] = Value;
      continue;
    }
    size_t Equal = Text.find('=');
    if (Equal == std::string::npos) {
      continue;
    }
    std::string Key = Trim(Text.substr(0, Equal));
    std::string Value = Trim(Text.substr(Equal + 1));
    if (Key == "n") {
      // Kept outside Current, which is reset after each case.
      Section[Key] = Value;
      continue;
    }
    Current.Fields[Key] = Value;
    if (Key == EndKey) {
      for (const auto &Entry : Section) {
        // Copied, not moved, because later cases need the same values.
        Current.Fields.emplace(Entry.first, Entry.second);
      }
      Current.Line = LineNumber;
      Records.push_back(Current);
      Current = Record();
    }
  }
  return Records;
}

// With an empty root the paths start at "/asymmetric", and ReadRecords throws when they don't
// open.
std::vector<SigCase> Rsa2048Sha256Cases() {
  // The main file has valid and invalid signatures; the second one adds
  // signatures whose encoded block is malformed.
  const std::string Files[] = {
      VectorRoot() + "/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp",
      VectorRoot() + "/asymmetric/RSA/SigVer15EMTest.txt",
  };
  std::vector<SigCase> Cases;
  for (const std::string &File : Files) {
    for (const Record &R : ReadRecords(File, "Result")) {
      if (R.Get("[mod]") != "2048" || R.Get("SHAAlg") != "SHA256") {
        continue;
      }
      const std::string &Result = R.Get("Result");
      if (Result.empty() || (Result[0] != 'P' && Result[0] != 'F')) {
        throw std::runtime_error("unknown verdict at line " + std::to_string(R.Line));
      }
      // Only the first letter decides, so text after the 'F' survives just in Where.
      Cases.push_back({FromHex(R.Get("n")), FromHex(R.Get("e")), FromHex(R.Get("Msg")), FromHex(R.Get("S")),
                       Result[0] == 'P', File + ":" + std::to_string(R.Line) + " (" + Result + ")"});
    }
  }
  return Cases;
}

}  // namespace cavp
