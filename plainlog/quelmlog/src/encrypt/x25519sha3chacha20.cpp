/*
 * Implements the key exchange and the cipher of the page encryption on top of OpenSSL. A recipient
 * key is proved usable once, when the exchange object is made; after that each exchange draws a
 * new secret, outputs its public key and hashes the shared value into key material. That material
 * starts the cipher, which must happen before any data is processed. Bad recipient keys are
 * returned as errors, while later failures abort the process, so no page is written with a broken
 * key.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "plainlog/quelmlog/src/encrypt/encrypt.h"
#include "base/sentinel.h"

namespace plainlog::encrypt {

const base::Error ErrInvalidPublicKey = base::NewSentinel("encrypt: invalid recipient public key");

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plainlog: %s\n", what);
  std::abort();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// X25519(secret, peer) into `shared`. False when OpenSSL refuses, which it
// does for an all-zero result (a low-order peer point).
bool Agree(const std::uint8_t* secret, const std::uint8_t* peer, std::uint8_t* shared) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!priv || !pub) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) <= 0) return false;
  size_t len = 32;
  if (EVP_PKEY_derive(ctx.get(), shared, &len) <= 0 || len != 32) return false;
  // A second check for an all-zero result, in case the derivation reports success for one.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  static const std::uint8_t zero[32] = {};
  return CRYPTO_memcmp(shared, zero, 32) != 0;
}

// Fills 32 bytes and wipes the temporary copy. The bytes need no clamping here, since X25519
// clamps the scalar when it uses it.
void RandomSecret(std::uint8_t* out) {
  auto bytes = base::RandomBytes(32);
  if (!bytes) Die("random source failed");
  std::memcpy(out, bytes->data(), 32);
  OPENSSL_cleanse(bytes->data(), bytes->size());
}

}  // namespace

// Copies a fixed 32 bytes without a check; `New` has tested the length before it gets here. The
// caller's buffer may go away afterwards.
X25519::X25519(std::span<const std::uint8_t> recipient) { std::memcpy(recipient_, recipient.data(), kKeyLength); }

base::Result<std::unique_ptr<X25519>> X25519::New(std::span<const std::uint8_t> recipient) {
  if (recipient.size() != kKeyLength) return ErrInvalidPublicKey;
  // Clamped scalars are multiples of the cofactor, so one trial agreement
  // tells a low-order point for every later ephemeral key too.
  std::uint8_t secret[32], shared[32];
  RandomSecret(secret);
  bool ok = Agree(secret, recipient.data(), shared);
  // Both buffers are wiped before the result is tested, so the refusing path leaves no secret on
  // the stack either. OPENSSL_cleanse is not optimised away as a plain memset may be.
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(shared, sizeof shared);
  if (!ok) return ErrInvalidPublicKey;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<X25519>(new X25519(recipient));
}

// `epk` must be exactly 32 bytes, but `key_material` may have another length than 44, because
// SHAKE128 squeezes out as many bytes as asked for.
void X25519::Exchange(std::span<std::uint8_t> epk, std::span<std::uint8_t> key_material) {
  if (epk.size() != kKeyLength) Die("x25519: wrong public key output length");
  std::uint8_t secret[32], shared[32];
  RandomSecret(secret);
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  size_t len = kKeyLength;
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), epk.data(), &len) <= 0 || len != kKeyLength)
    Die("x25519: public key failed");
  // `New` has already refused low-order recipient keys, so a failure here is not a matter of input
  // and aborts.
  if (!Agree(secret, recipient_, shared)) Die("x25519: key agreement failed");

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_shake128(), nullptr) <= 0 || EVP_DigestUpdate(md, shared, 32) <= 0 ||
      EVP_DigestFinalXOF(md, key_material.data(), key_material.size()) <= 0)
    Die("shake128 failed");
  EVP_MD_CTX_free(md);
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(shared, sizeof shared);
}

ChaCha20::ChaCha20() = default;

// The context may still be null if `New` never ran; freeing null does nothing.
ChaCha20::~ChaCha20() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Needs at least 44 bytes and ignores any beyond them. A restart reuses the context and replaces
// key, nonce, counter and budget together.
void ChaCha20::New(std::span<const std::uint8_t> key_material) {
  if (key_material.size() < KeyNonceLength()) Die("chacha20: key material too short");
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) Die("chacha20: out of memory");
  // OpenSSL's IV is the 32-bit little-endian block counter, then the nonce.
  std::uint8_t iv[16] = {};
  // Bytes 0..3 of the IV stay zero, so the counter starts at block 0; the nonce fills bytes 4..15.
  std::memcpy(iv + 4, key_material.data() + 32, 12);
  if (EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), EVP_chacha20(), nullptr, key_material.data(), iv) <= 0)
    Die("chacha20: init failed");
  OPENSSL_cleanse(iv, sizeof iv);
  remaining_ = std::uint64_t{1} << 38;  // 2^32 blocks of 64 bytes
}

void ChaCha20::Process(std::span<std::uint8_t> data) {
  if (!ctx_) Die("chacha20: used before start");
  // Checked before any byte changes. Beyond 2^38 bytes the 32-bit block counter would run out.
  if (data.size() > remaining_) Die("chacha20: key stream exhausted");
  remaining_ -= data.size();
  std::size_t done = 0;
  while (done < data.size()) {
    // EVP_EncryptUpdate takes an int length, so large input goes in steps of at most 2^30 bytes:
    // 2.5 GiB takes three calls. The key stream carries on between them.
    int n = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    int outl = 0;
    if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data() + done, &outl, data.data() + done, n) <= 0 ||
        outl != n)
      Die("chacha20: encryption failed");
    done += static_cast<std::size_t>(n);
  }
}

namespace x25519sha3chacha20 {
base::Result<EncryptScheme> Scheme(std::span<const std::uint8_t> recipient) {
  BASE_TRY(auto exchange, X25519::New(recipient));
  EncryptScheme s;
  s.exchange = std::move(exchange);
  // The cipher has no key yet; it needs `New` with the material from an exchange before `Process`.
  s.cipher = std::make_unique<ChaCha20>();
  s.mark = 1;
  return s;
}
}  // namespace x25519sha3chacha20

}  // namespace plainlog::encrypt
