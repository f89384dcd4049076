/*
 * Checks that preparing the libraries leaves the pool size variable as it was, whether or not it
 * was set beforehand, and that signing and verifying work afterwards.
 */
#include "runtime/libraries.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/verify.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

constexpr const char* kPoolSize = "BOTAN_MLOCK_POOL_SIZE";

// Leaves the variable as the test found it.
class LibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv(kPoolSize);
    // Unset and set to an empty text are different states, so a flag tells them apart and TearDown
    // can restore either one.
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  void TearDown() override {
    if (had_) {
      ::setenv(kPoolSize, old_.c_str(), 1);
    } else {
      ::unsetenv(kPoolSize);
    }
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(LibrariesTest, LeavesNoSettingBehindAndVerificationStillWorks) {
  ::unsetenv(kPoolSize);
  PrepareLibraries();
  EXPECT_EQ(std::getenv(kPoolSize), nullptr);

  auto key = testing::SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  auto sig = (*key)->Sign("the signed bytes");
  ASSERT_TRUE(sig.ok()) << sig.message();
  EXPECT_TRUE(VerifyBinarySignature("the signed bytes", *sig, (*key)->PublicKeyArmored()).ok());
  // The same signature must fail over other bytes; without this, a verifier that accepts
  // everything would pass the check above.
  EXPECT_FALSE(VerifyBinarySignature("other bytes", *sig, (*key)->PublicKeyArmored()).ok());
}

TEST_F(LibrariesTest, KeepsASettingTheAgentWasGiven) {
  ::setenv(kPoolSize, "64", 1);
  PrepareLibraries();
  ASSERT_NE(std::getenv(kPoolSize), nullptr);
  EXPECT_STREQ(std::getenv(kPoolSize), "64");
}

}  // namespace
}  // namespace rovuduv::runtime
