// Page encryption of quelmlog files.
//
// An `EncryptScheme` pairs a key exchange with a stream cipher. At every page
// header the writer lets the key exchange write a fresh ephemeral public key
// into the header and derive key material, and starts the cipher with it;
// the page data behind the header is then encrypted in place as one
// continuous key stream. Key material is never stored.
//
// `x25519sha3chacha20::Scheme` is the scheme of mark 1: an ephemeral X25519
// key agreement with the recipient's public key, SHAKE128 of the shared
// secret squeezed to 44 bytes, ChaCha20 (RFC 8439, 96-bit nonce, counter
// from 0) with bytes 0..31 as key and 32..43 as nonce.
//
// Not thread-safe: one writer uses one scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace plainlog::encrypt {

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  // Bytes of the ephemeral public key a page header carries.
  virtual std::size_t EpkLength() const = 0;
  // Makes an ephemeral key pair, writes its public key into `epk`
  // (EpkLength bytes) and derives `key_material.size()` bytes.
  virtual void Exchange(std::span<std::uint8_t> epk, std::span<std::uint8_t> key_material) = 0;
};

class StreamEncrypt {
 public:
  virtual ~StreamEncrypt() = default;
  // Bytes of key material `New` takes.
  virtual std::size_t KeyNonceLength() const = 0;
  // (Re)starts the key stream.
  virtual void New(std::span<const std::uint8_t> key_material) = 0;
  // XORs the next key-stream bytes into `data`.
  virtual void Process(std::span<std::uint8_t> data) = 0;
};

struct EncryptScheme {
  std::unique_ptr<KeyExchange> exchange;
  std::unique_ptr<StreamEncrypt> cipher;
  std::uint8_t mark = 0;
};

// "encrypt: invalid recipient public key": the key is not 32 bytes, or it is
// a low-order point, with which every page key would be predictable.
extern const base::Error ErrInvalidPublicKey;

class X25519 final : public KeyExchange {
 public:
  static constexpr std::size_t kKeyLength = 32;
  // Refuses keys that give an all-zero shared secret.
  static base::Result<std::unique_ptr<X25519>> New(std::span<const std::uint8_t> recipient);

  std::size_t EpkLength() const override { return kKeyLength; }
  void Exchange(std::span<std::uint8_t> epk, std::span<std::uint8_t> key_material) override;

 private:
  explicit X25519(std::span<const std::uint8_t> recipient);
  std::uint8_t recipient_[kKeyLength];
};

class ChaCha20 final : public StreamEncrypt {
 public:
  ChaCha20();
  ~ChaCha20() override;
  ChaCha20(const ChaCha20&) = delete;
  ChaCha20& operator=(const ChaCha20&) = delete;

  std::size_t KeyNonceLength() const override { return 44; }
  void New(std::span<const std::uint8_t> key_material) override;
  void Process(std::span<std::uint8_t> data) override;

 private:
  void* ctx_ = nullptr;          // EVP_CIPHER_CTX, null until New
  std::uint64_t remaining_ = 0;  // key-stream bytes left in this stream
};

namespace x25519sha3chacha20 {
// The scheme {X25519 with `recipient`, an empty ChaCha20, mark 1}.
base::Result<EncryptScheme> Scheme(std::span<const std::uint8_t> recipient);
}  // namespace x25519sha3chacha20

}  // namespace plainlog::encrypt
