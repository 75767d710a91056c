/*
 * Checks the key agreement and the cipher from the recipient's side. The tests make a real X25519
 * key pair with OpenSSL, let the scheme run exchanges against its public half, and recompute the
 * key material from the private half and the ephemeral key. Other cases feed in unusable public
 * keys and compare the ChaCha20 key stream with a published vector.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "plainlog/quelmlog/src/encrypt/encrypt.h"

namespace plainlog::encrypt {
namespace {

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  EXPECT_TRUE(raw.ok());
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

struct KeyPair {
  std::vector<std::uint8_t> priv, pub;
};

KeyPair NewKeyPair() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &pkey);
  KeyPair kp{std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32)};
  // `n` is the buffer size on entry and the written length on return; it stays 32 for both calls
  // because both halves are 32 bytes long.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(pkey, kp.priv.data(), &n);
  EVP_PKEY_get_raw_public_key(pkey, kp.pub.data(), &n);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return kp;
}

// The recipient's side: X25519(priv, epk) and SHAKE128 to 44 bytes.
std::vector<std::uint8_t> RecipientMaterial(const KeyPair& kp, const std::vector<std::uint8_t>& epk) {
  // The recipient combines its own private key with the ephemeral public key. The writer combines
  // the ephemeral secret with the recipient's public key, and X25519 gives both the same shared
  // value.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, epk.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  std::uint8_t shared[32];
  size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, pub);
  EXPECT_GT(EVP_PKEY_derive(ctx, shared, &len), 0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  std::vector<std::uint8_t> out(44);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_shake128(), nullptr);
  EVP_DigestUpdate(md, shared, 32);
  // SHAKE128 has no fixed output length, so the size passed here must match the writer's 44 bytes:
  // 32 of key, then 12 of nonce.
  EVP_DigestFinalXOF(md, out.data(), out.size());
  EVP_MD_CTX_free(md);
  return out;
}

TEST(SchemeTest, EachExchangeHasItsOwnEphemeralKeyAndTheRecipientDerivesTheSameMaterial) {
  KeyPair kp = NewKeyPair();
  auto scheme = x25519sha3chacha20::Scheme(kp.pub);
  ASSERT_TRUE(scheme.ok()) << scheme.error().text();
  EXPECT_EQ(scheme->mark, 1);
  EXPECT_EQ(scheme->exchange->EpkLength(), 32u);
  EXPECT_EQ(scheme->cipher->KeyNonceLength(), 44u);

  std::vector<std::uint8_t> epk1(32), epk2(32), km1(44), km2(44);
  scheme->exchange->Exchange(epk1, km1);
  scheme->exchange->Exchange(epk2, km2);
  // Both exchanges use the same recipient key, so only a fresh ephemeral secret per call can make
  // these differ.
  EXPECT_NE(epk1, epk2);
  EXPECT_NE(km1, km2);
  EXPECT_EQ(RecipientMaterial(kp, epk1), km1);
  EXPECT_EQ(RecipientMaterial(kp, epk2), km2);
}

// The 32-byte keys pass the length check and fail only in the trial agreement, because their
// shared secret is all zero. The 31-byte key is refused by its length before any agreement. All
// must give the same sentinel error.
TEST(SchemeTest, RefusesKeysThatGivePredictableSecrets) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
  } cases[] = {
      {"zero point", std::vector<std::uint8_t>(32, 0)},
      {"point of order 1", FromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"point of order 8", FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"p-1 (order 2)", FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"31 bytes", std::vector<std::uint8_t>(31, 9)},
  };
  for (const Case& c : cases) {
    auto scheme = x25519sha3chacha20::Scheme(c.key);
    ASSERT_FALSE(scheme.ok()) << c.what;
    EXPECT_TRUE(base::Is(scheme.error(), ErrInvalidPublicKey)) << c.what;
  }
}

TEST(ChaCha20Test, KeyStreamStartsAtBlockZeroAndContinuesAcrossCalls) {
  // RFC 8439 A.1, test vector 1: zero key, zero nonce, block counter 0.
  const auto want = FromHex(
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  ChaCha20 c;
  c.New(std::vector<std::uint8_t>(44, 0));
  std::vector<std::uint8_t> data(64, 0);
  // The data is zero, so the XOR leaves the key stream itself in the buffer. The calls take 5, 40
  // and 19 bytes of one 64-byte block, which shows that a call resumes inside a block.
  c.Process(std::span(data).first(5));
  c.Process(std::span(data).subspan(5, 40));
  c.Process(std::span(data).subspan(45));
  EXPECT_EQ(data, want);

  // New restarts the stream.
  c.New(std::vector<std::uint8_t>(44, 0));
  std::vector<std::uint8_t> again(64, 0);
  c.Process(again);
  EXPECT_EQ(again, want);
}

}  // namespace
}  // namespace plainlog::encrypt
