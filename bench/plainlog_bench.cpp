// Throughput of libplainlog: log text through write, compress and encrypt,
// next to the raw speed of zlib (raw DEFLATE, level 9, a sync flush per
// record) and of ChaCha20 on the same machine, and of the text masking.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "plainlog/src/plainlog.h"

namespace {

namespace fs = std::filesystem;

// Log-like lines of 60 to 250 bytes.
const std::vector<std::string>& Records() {
  // Built on first use and then shared by the write, deflate and masking benchmarks. The fixed
  // seed gives each run the same text, which keeps their figures comparable.
  static const std::vector<std::string> records = [] {
    std::mt19937 rng(42);
    const char* words[] = {"sync", "upload", "volume", "request", "ok", "retry", "path=/Users/me/Documents",
                           "etag=9f86d081884c7d65", "bytes=4096", "elapsed=12ms", "status=200", "queue"};
    std::vector<std::string> out;
    for (int i = 0; i < 1024; ++i) {
      std::string line = "2024-03-07T10:00:" + std::to_string(i % 60) + "Z INFO [core] ";
      // A target of 60 to 249 bytes. Words are added whole until it is reached, so a line usually
      // ends somewhat past it.
      std::size_t want = 60 + rng() % 190;
      while (line.size() < want) {
        line += words[rng() % (sizeof words / sizeof *words)];
        line += ' ';
      }
      line += '\n';
      out.push_back(line);
    }
    return out;
  }();
  return records;
}

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/plainlog_bench_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The first argument picks the encrypted or the plain log, the second the write call:
// tavi_plainlog_write for each record, or tavi_plainlog_write2 with one explicit flush after the
// loop.
void BM_Write(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const bool flush_each = state.range(1) != 0;
  TempDir dir;
  std::string pub;
  // A fresh X25519 pair for each run. Only the 32-byte public half is kept, as Base64, and the
  // private half is freed here, so nothing can decrypt this log later.
  if (encrypted) {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    std::string raw(32, '\0');
    // In and out: the buffer's capacity going in, the key's length coming back.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &n);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    pub = base::Base64Encode(raw);
  }
  auto open = [&] {
    void* h = nullptr;
    int rc = encrypted ? tavi_plainlog_encrypted_new(dir.path.c_str(), "bench", "1.0", "k1", pub.c_str(), &h)
                       : tavi_plainlog_new(dir.path.c_str(), "bench", "1.0", &h);
    if (rc != 0) state.SkipWithError("open failed");
    return h;
  };
  void* h = open();
  const auto& records = Records();
  // Read once, so the loop does not time the clock call; all records carry the same timestamp.
  const std::int64_t now = std::time(nullptr);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& r = records[i++ % records.size()];
    auto* p = reinterpret_cast<const std::uint8_t*>(r.data());
    int rc = flush_each ? tavi_plainlog_write(h, now, p, r.size()) : tavi_plainlog_write2(h, now, p, r.size());
    if (rc == 4) {  // the file is full: start over with an empty directory
      state.PauseTiming();
      // The handle is closed before its files are removed. remove_all takes the directory too, so
      // it has to be created again before open() uses the same path. All of this happens with the
      // timer paused.
      tavi_plainlog_close(h);
      fs::remove_all(dir.path);
      fs::create_directory(dir.path);
      h = open();
      state.ResumeTiming();
    } else if (rc != 0) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += r.size();
  }
  // The loop has ended and its timer has stopped, so this last flush and the close are not part of
  // the throughput.
  tavi_plainlog_flush(h);
  tavi_plainlog_close(h);
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_Write)->ArgNames({"encrypted", "flush"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});

void BM_RawDeflate(benchmark::State& state) {
  const bool flush_each = state.range(0) != 0;
  z_stream z{};
  // Negative window bits select raw DEFLATE without the zlib header and trailer, with a 32 KiB
  // window. The stream is set up once and never reset, so later records can refer back to earlier
  // ones.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(1 << 16);
  const auto& records = Records();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& r = records[i++ % records.size()];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.data()));
    z.avail_in = uInt(r.size());
    // A full output buffer means deflate may hold more, so it is called again until space is left
    // over. The output is overwritten each time, as only the speed matters.
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush_each ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    } while (z.avail_out == 0);
    benchmark::DoNotOptimize(out.data());
    bytes += r.size();
  }
  deflateEnd(&z);
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_RawDeflate)->ArgName("flush")->Arg(1)->Arg(0);

void BM_RawChaCha20(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Key and IV are set once; the keystream runs on across iterations, leaving only the cipher
  // itself in the loop. OpenSSL takes a 16-byte IV here, block counter included.
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
  std::vector<unsigned char> buf(std::size_t(state.range(0)), 'x');
  for (auto _ : state) {
    int n = 0;
    // Encrypts in place, which a stream cipher allows because its output is as long as its input.
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawChaCha20)->Arg(256)->Arg(16384);

void BM_Desensitize(benchmark::State& state) {
  std::string text;
  for (const auto& r : Records()) text += r;
  std::string work = text;
  for (auto _ : state) {
    state.PauseTiming();
    // The masking works on the buffer in place, so each pass needs the unmasked text back; without
    // this, later passes would scan text already masked. The copy is made with the timer paused.
    work = text;
    state.ResumeTiming();
    tavi_plainlog_desensitize_str(reinterpret_cast<std::uint8_t*>(work.data()), work.size());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Desensitize);

}  // namespace
