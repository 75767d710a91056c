/*
 * Draws random bytes from the kernel, hashes through OpenSSL, and computes CRC-64, hex and base64
 * itself. Random ids start in RandomBytes and are spelled out by HexEncode, with a failed read
 * passed up through the Result. A long CRC update folds whole 64-byte blocks when the processor
 * allows it, then hands the same raw register to the table code for the tail. The digest method,
 * CRC tables and folding constants are function-local statics, built on first use.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the part still
    // missing. An interrupting signal costs another try, not an error.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return NewError(std::string("random: getrandom: ") + std::strerror(errno));
    }
    got += size_t(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  BASE_TRY(std::string b, RandomBytes(n));
  return HexEncode(b);
}

Result<std::string> NewUUIDv4() {
  BASE_TRY(std::string b, RandomBytes(16));
  // Byte 6 keeps its low four bits under a 4, so 0xAB becomes 0x4B; byte 8 keeps six bits under
  // binary 10, so 0xFF becomes 0xBF and its first digit is 8, 9, a or b.
  b[6] = char((b[6] & 0x0F) | 0x40);
  b[8] = char((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

// SHA-256 fetched from the default provider once: the built-in method
// object that EVP_sha256() returns is looked up again by every
// initialisation, which costs short hashes about half a microsecond.
const EVP_MD* Sha256Method() {
  // The fetched object is held for the life of the process; a failed fetch falls back to the
  // built-in method. Static initialisation runs once even when threads race here.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, Sha256Method(), nullptr);
  return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  HMAC(Sha256Method(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       d.data(), &len);
  return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Method(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  // A finalised context takes no more data until it is initialised again, so this leaves the
  // hasher ready for a new message.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Method(), nullptr);
  return d;
}

namespace {

constexpr uint64_t kCrc64Poly = 0x42F0E1EBA9EA3693ULL;  // ECMA-182, x^64 implied

// Tables for slicing by 8: entry [k][b] is the CRC of byte b followed by k
// zero bytes.
struct Crc64Tables {
  uint64_t t[8][256];
  Crc64Tables() {
    constexpr uint64_t kReflected = 0xC96C5795D7870F42ULL;
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kReflected : c >> 1;
      t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k) {
      // One more zero byte moves the previous entry down eight bits and feeds the byte that falls
      // out through t[0], so row k needs row k-1 complete.
      for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};

const Crc64Tables& Crc64Table() {
  static const Crc64Tables tables;
  return tables;
}

// The raw register (no inversion) after the bytes, slicing by 8.
uint64_t Crc64Tabled(uint64_t c, const unsigned char* p, size_t n) {
  const auto& t = Crc64Table().t;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian hosts
    // With the register mixed in, the first of the eight bytes sits in the low byte and has seven
    // bytes after it, hence t[7]; the last sits on top and uses t[0].
    c ^= w;
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][(c >> 24) & 0xFF] ^
        t[3][(c >> 32) & 0xFF] ^ t[2][(c >> 40) & 0xFF] ^ t[1][(c >> 48) & 0xFF] ^ t[0][c >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication: 64-byte blocks are folded forward
// in four 128-bit lanes, the lanes into one, and the last 16 bytes go through
// the tables. A lane's bit j holds the coefficient of x^(127-j) (reflected
// order), so folding it forward by d bits multiplies its first 8 bytes by
// x^(d+63) mod P and its last 8 by x^(d-1) mod P, both bit-reflected.
struct FoldConstants {
  uint64_t hi128, lo128, hi512, lo512;
  static uint64_t XPowMod(int n) {
    uint64_t r = 1;
    // Multiplies by x, n times, in plain bit order: a bit leaving the top stands for x^64, which
    // equals kCrc64Poly modulo P. For n = 3, r is 8, and the reversal below moves bit 3 to bit 60.
    for (int i = 0; i < n; ++i) r = (r & (uint64_t(1) << 63)) ? (r << 1) ^ kCrc64Poly : r << 1;
    uint64_t reflected = 0;
    for (int i = 0; i < 64; ++i) reflected |= ((r >> i) & 1) << (63 - i);
    return reflected;
  }
  FoldConstants() : hi128(XPowMod(191)), lo128(XPowMod(127)), hi512(XPowMod(575)), lo512(XPowMod(511)) {}
};

__attribute__((target("pclmul,sse4.1"))) __m128i Fold(__m128i x, __m128i k, __m128i next) {
  // 0x00 multiplies the low halves and 0x11 the high halves, so k carries the hi constant in its
  // low half: a lane's first 8 bytes load there.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// n is a multiple of 64, at least 64.
__attribute__((target("pclmul,sse4.1"))) uint64_t Crc64Folded(uint64_t c, const unsigned char* p, size_t n) {
  static const FoldConstants kc;
  const __m128i k4 = _mm_set_epi64x(int64_t(kc.lo512), int64_t(kc.hi512));
  const __m128i k1 = _mm_set_epi64x(int64_t(kc.lo128), int64_t(kc.hi128));
  auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi64_si128(int64_t(c)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    x0 = Fold(x0, k4, load(p));
    x1 = Fold(x1, k4, load(p + 16));
    x2 = Fold(x2, k4, load(p + 32));
    x3 = Fold(x3, k4, load(p + 48));
  }
  __m128i x = Fold(Fold(Fold(x0, k1, x1), k1, x2), k1, x3);
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  // The incoming register was already XORed into the first 8 bytes of x0, so the tables start from
  // 0; passing c again would count it twice.
  return Crc64Tabled(0, last, 16);
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

void Crc64::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // crc_ holds the inverted register, so a fresh object starts from all ones, and an empty update
  // inverts twice and changes nothing.
  uint64_t c = ~crc_;
#if defined(__x86_64__)
  if (n >= 256 && HasClmul()) {
    // Rounds down to whole blocks: 1000 bytes give 960 to fold and 40 for the tables. The 256-byte
    // threshold also ensures Crc64Folded gets the one block it needs at least.
    size_t blocks = n & ~size_t(63);
    c = Crc64Folded(c, p, blocks);
    p += blocks;
    n -= blocks;
  }
#endif
  crc_ = ~Crc64Tabled(c, p, n);
}

uint64_t Crc64Of(std::string_view data) {
  Crc64 c;
  c.Update(data);
  return c.value();
}

std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string HexEncode(const Sha256Digest& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return NewError("hex: odd length");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    // val gives -1 for a non-digit, which has to be caught before the halves are combined; "1f"
    // passes as 1 and 15 and becomes 31.
    if (hi < 0 || lo < 0) return NewError("hex: invalid byte");
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "foo" is 0x666F6F,
    // giving 25, 38, 61 and 47, or "Zm9v".
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = u(i) << 16;
    if (rest == 2) v |= u(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const char* alphabet, bool pad) {
  int table[256];
  // -1 marks each byte outside the alphabet, '=' included, so padding in the middle, or a third
  // '=' at the end, is refused in the loop.
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  auto bad = [] { return NewError("base64: illegal data"); };
  if (pad) {
    if (text.size() % 4) return bad();
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
    if (pads && (text.size() + pads) % 4) return bad();
  } else if (text.size() % 4 == 1) {
    return bad();
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return bad();
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // After a final group of two characters 4 bits remain, after three 2, and they must be zero:
  // "Zh" ends in 0001 and is refused, "Zg" is accepted.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();  // non-canonical tail
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data, bool pad) { return Encode(data, kURL, pad); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
Result<std::string> Base64URLDecode(std::string_view text, bool pad) { return Decode(text, kURL, pad); }

}  // namespace base
