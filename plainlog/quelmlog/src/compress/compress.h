// Page compression of quelmlog files.
//
// A `Compress` turns the records of one page into one byte stream. The writer
// calls `New` at every page header, so each page's stream stands alone, then
// `Process` for every record and `Flush` whenever the bytes must reach the
// file. Output goes into a `BufMut` that the writer owns and that grows on
// demand.
//
// `Encoder` is raw DEFLATE (no zlib or gzip wrapper) at level 9. Its stream
// is never finished: every flush ends with a sync marker (00 00 FF FF), so a
// reader inflates whatever prefix of a page has reached the file.
//
// Not thread-safe: one writer uses one compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace plainlog::compress {

// A growable output sink. `ChunkMut` returns the free space of the current
// block (never empty: a full sink adds a block first); `Advance` commits n
// bytes of it.
class BufMut {
 public:
  virtual ~BufMut() = default;
  virtual std::span<std::uint8_t> ChunkMut() = 0;
  virtual void Advance(std::size_t n) = 0;
};

class Compress {
 public:
  virtual ~Compress() = default;
  // The byte the page header stores as its compression field.
  virtual std::uint8_t Mark() const = 0;
  // Begins a fresh, independent stream with an empty history.
  virtual void New() = 0;
  // Compresses `input` without flushing; output may stay inside.
  virtual void Process(std::span<const std::uint8_t> input, BufMut& out) = 0;
  // Emits everything pending, ending with a sync marker.
  virtual void Flush(BufMut& out) = 0;
};

// Raw DEFLATE at level 9, default strategy.
class Encoder final : public Compress {
 public:
  Encoder();
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::uint8_t Mark() const override { return 1; }
  void New() override;
  void Process(std::span<const std::uint8_t> input, BufMut& out) override;
  void Flush(BufMut& out) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plainlog::compress
