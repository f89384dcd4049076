// The host identity file: whatever Load takes it saves again into a file that loads back to
// the same identity and the same bytes; every member it hands out is present and not empty.

#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_check.hpp"
#include "identity/identity.hpp"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string first = rovuduv::fuzz::MakeTempDir();
  static const std::string second = rovuduv::fuzz::MakeTempDir();
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  rovuduv::fuzz::PutFile(rovuduv::identity::IdentityPath(first), in);
  auto id = rovuduv::identity::Load(first);
  if (!id.ok()) {
    FUZZ_CHECK(id.message().find(first) != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!id->HostUUID.empty() && !id->ThalonURI.empty() && !id->VerifyKey.empty());
  FUZZ_CHECK(id->HostUUID.size() + id->ThalonURI.size() + id->VerifyKey.size() <= size);

  FUZZ_CHECK(rovuduv::identity::Save(*id, second).ok());
  const std::string saved = Slurp(rovuduv::identity::IdentityPath(second));
  auto back = rovuduv::identity::Load(second);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK_EQ(back->HostUUID, id->HostUUID);
  FUZZ_CHECK_EQ(back->ThalonURI, id->ThalonURI);
  FUZZ_CHECK_EQ(back->VerifyKey, id->VerifyKey);
  FUZZ_CHECK(rovuduv::identity::Save(*back, second).ok());
  FUZZ_CHECK_EQ(Slurp(rovuduv::identity::IdentityPath(second)), saved);
  return 0;
}
