// Reads one ping reply on standard input and writes what the ping floor verifies at every
// ping: the digest the agent computes from the reply's envelope, and the raw signature.
//   runtime_ping_digest DIGEST_FILE SIGNATURE_FILE < reply.json
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "control/records.hpp"
#include "runtime/verify.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIGEST_FILE SIGNATURE_FILE < reply.json\n", argv[0]);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)), {});
  auto reply = rovuduv::control::ParsePingResponse(text);
  if (!reply.ok()) {
    std::fprintf(stderr, "cannot read the reply: %s\n", reply.message().c_str());
    return 1;
  }
  auto digest = rovuduv::runtime::checksum(reply->Envelope);
  auto raw = rovuduv::Base64Decode(reply->Signature);
  if (!digest.ok() || !raw.ok() || raw->empty()) {
    std::fprintf(stderr, "the reply carries no signature\n");
    return 1;
  }
  const std::string d(reinterpret_cast<const char*>(digest->data()), digest->size());
  if (!rovuduv::WriteFileAtomic(argv[1], d, 0600).ok() ||
      !rovuduv::WriteFileAtomic(argv[2], *raw, 0600).ok()) {
    return 1;
  }
  return 0;
}
