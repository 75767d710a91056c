// A reader of quelmlog files for tests, written from the file format alone
// (zlib and OpenSSL directly, none of the writer's code). Throws
// std::runtime_error on anything malformed.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plainlog::testing {

// Assembles a little-endian value: the bytes 98 00 00 00 (hex) give 152. Each byte passes through
// uint8_t first, because a signed char of 0x98 would otherwise spread its sign over the higher
// bits.
inline std::uint32_t U32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("u32 beyond end");
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct X25519KeyPair {
  std::string private_key;  // 32 raw bytes
  std::string public_key;   // 32 raw bytes
};

inline X25519KeyPair NewX25519KeyPair() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &pkey);
  X25519KeyPair kp{std::string(32, '\0'), std::string(32, '\0')};
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(kp.private_key.data()), &n);
  // The length is input and output of the raw getters, capacity going in and bytes written coming
  // out, so it is set again before the second call.
  n = 32;
  EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(kp.public_key.data()), &n);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return kp;
}

// X25519(private, peer), then SHAKE128 squeezed to n bytes.
inline std::string DeriveKeyMaterial(const std::string& private_key, const std::string& peer, std::size_t n) {
  auto u8 = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(private_key), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  unsigned char shared[32];
  size_t len = 32;
  if (!priv || !pub || !ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer(ctx, pub) <= 0 ||
      EVP_PKEY_derive(ctx, shared, &len) <= 0)
    throw std::runtime_error("x25519 failed");
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  std::string out(n, '\0');
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_shake128(), nullptr);
  EVP_DigestUpdate(md, shared, 32);
  // SHAKE has no fixed digest length, so the XOF form of the final call takes the number of bytes
  // wanted. ReadFile asks for 44, which ChaCha20Xor splits into a 32-byte key and a 12-byte nonce.
  EVP_DigestFinalXOF(md, reinterpret_cast<unsigned char*>(out.data()), n);
  EVP_MD_CTX_free(md);
  return out;
}

// ChaCha20 (RFC 8439) from block 0 with key = material[0..32), nonce = [32..44).
inline std::string ChaCha20Xor(const std::string& material, const std::string& data) {
  // OpenSSL's ChaCha20 takes 16 bytes here: a little-endian block counter in the first four, then
  // the nonce. Leaving those four at zero starts at block 0. material must hold at least 44 bytes.
  unsigned char iv[16] = {};
  std::memcpy(iv + 4, material.data() + 32, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, reinterpret_cast<const unsigned char*>(material.data()), iv);
  std::string out(data.size(), '\0');
  int n = 0;
  // The cipher XORs a key stream, so the encrypt call decrypts as well.
  if (!data.empty())
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Inflates a raw DEFLATE stream that has no final block.
inline std::string InflateRaw(const std::string& data) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, without zlib header or checksum, and 15 allows the
  // full 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    // Without a final block Z_STREAM_END may never come, so the end is told by used-up input with
    // room left in buf. If the output fills buf exactly, avail_out is 0 and one more round runs;
    // it makes no progress, returns Z_BUF_ERROR and adds nothing. Empty input ends the same way on
    // the first round.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
    if (rc != Z_OK) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
  }
  inflateEnd(&z);
  return out;
}

struct Page {
  std::uint32_t offset = 0;
  std::uint32_t end = 0;  // where its bytes end
  // Set when the page's end equals its offset; the fields below then keep their defaults.
  bool empty = false;     // no header written
  std::string header;     // the raw header bytes
  std::uint8_t compression = 0, scheme = 0;
  std::int64_t time = 0;
  std::string version;
  // 32 bytes when scheme is 1, otherwise empty; passed to DeriveKeyMaterial as the peer's public
  // key.
  std::string epk;
  std::string data;   // as stored behind the header
  std::string plain;  // decrypted and inflated
};

struct File {
  std::string bytes;
  std::vector<std::uint32_t> table_blocks;  // offsets, first is 8
  std::vector<Page> pages;
  // Joins the pages in slot order, not by time; an empty page adds nothing.
  std::string Records() const {
    std::string all;
    for (const Page& p : pages) all += p.plain;
    return all;
  }
};

// Works in two passes: the first follows the chain of table blocks and gathers the page offsets,
// the second cuts out and decodes each page. The second needs the complete list, since a page's
// end depends on the next slot and on where the table blocks lie. private_key matters only for
// pages with scheme 1.
inline File ReadFile(const std::string& path, const std::optional<std::string>& private_key = std::nullopt) {
  File f;
  f.bytes = ReadAll(path);
  const std::string& b = f.bytes;
  // 152 is the 8-byte file header plus one table block of 144 bytes, so a file without pages still
  // has its first table.
  if (b.size() < 152 || b.compare(0, 4, "QmfH") != 0 || U32(b, 4) != 0) throw std::runtime_error("bad file header");
  std::vector<std::uint32_t> slots;
  for (std::uint32_t off = 8;;) {
    if (off + 144 > b.size() || b.compare(off, 4, "Qptb") != 0) throw std::runtime_error("bad table block");
    f.table_blocks.push_back(off);
    // A zero slot is unused and skipped, and the slots after it still count. In the block at 8 the
    // slots lie at offsets 16 to 140.
    for (int s = 0; s < 32; ++s)
      if (std::uint32_t v = U32(b, off + 8 + 4 * s)) slots.push_back(v);
    std::uint32_t next = U32(b, off + 4);
    if (next == 0) break;
    // Offsets must strictly grow, so a chain that loops back cannot keep this loop running.
    if (next <= off) throw std::runtime_error("table chain goes backwards");
    off = next;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Page p;
    p.offset = slots[i];
    // A page stores no length. It ends at the nearest of the file's end, the next slot's offset
    // and a table block at or behind its start. With a page at 152, the next at 400, a table block
    // at 300 and 1000 bytes in the file, the end is 300.
    std::uint32_t end = std::uint32_t(b.size());
    if (i + 1 < slots.size()) end = std::min(end, slots[i + 1]);
    for (std::uint32_t t : f.table_blocks)
      if (t >= p.offset && t != 8) end = std::min(end, t);
    p.end = end;
    if (p.offset > b.size() || end < p.offset) throw std::runtime_error("page beyond end");
    // Happens for a page that starts at the very end of the file, or when the next slot holds the
    // same offset.
    if (end == p.offset) {
      p.empty = true;
      f.pages.push_back(p);
      continue;
    }
    if (p.offset + 20 > end || b.compare(p.offset, 4, "QMPG") != 0) throw std::runtime_error("bad page header");
    p.compression = std::uint8_t(b[p.offset + 6]);
    p.scheme = std::uint8_t(b[p.offset + 7]);
    std::uint64_t t = 0;
    // Starts at the highest byte, since the time is stored little-endian.
    for (int k = 7; k >= 0; --k) t = t << 8 | std::uint8_t(b[p.offset + 8 + k]);
    p.time = std::int64_t(t);
    std::size_t n = std::uint8_t(b[p.offset + 16]);
    std::size_t e = p.scheme == 1 ? 32 : 0;
    // With a 5-byte version and scheme 1 this is 20 + 5 + 32 = 57: the version at 20 to 24, the
    // key at 25 to 56.
    std::size_t hlen = 20 + n + e;
    if (p.offset + hlen > end) throw std::runtime_error("page header cut short");
    p.header = b.substr(p.offset, hlen);
    p.version = b.substr(p.offset + 20, n);
    p.epk = b.substr(p.offset + 20 + n, e);
    p.data = b.substr(p.offset + hlen, end - p.offset - hlen);
    std::string stream = p.data;
    if (p.scheme == 1) {
      if (!private_key) throw std::runtime_error("encrypted page without a key");
      // Decryption comes before inflating, as the stored bytes are the encrypted form of the
      // compressed stream.
      stream = ChaCha20Xor(DeriveKeyMaterial(*private_key, p.epk, 44), stream);
    }
    p.plain = p.compression == 1 ? InflateRaw(stream) : stream;
    f.pages.push_back(p);
  }
  return f;
}

}  // namespace plainlog::testing
