// embed_compress IN GZIP_OUT BROTLI_OUT: writes the file IN compressed with gzip and with Brotli, each at
// its highest level, for the embedding step (cmake/embed.cmake). The gzip stream carries no name and no
// time, so that the same input always gives the same bytes (and the same entity tag).

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const char* path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

bool Gzip(const std::string& in, std::string& out) {
  z_stream zs = {};
  // 15 window bits plus 16: a gzip wrapper, whose header zlib leaves without name or time.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool Brotli(const std::string& in, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) return false;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_compress IN GZIP_OUT BROTLI_OUT\n");
    return 2;
  }
  std::string in, gz, br;
  if (!ReadFile(argv[1], in)) {
    std::fprintf(stderr, "embed_compress: cannot read %s\n", argv[1]);
    return 1;
  }
  if (!Gzip(in, gz) || !Brotli(in, br)) {
    std::fprintf(stderr, "embed_compress: cannot compress %s\n", argv[1]);
    return 1;
  }
  if (!WriteFile(argv[2], gz) || !WriteFile(argv[3], br)) {
    std::fprintf(stderr, "embed_compress: cannot write the copies of %s\n", argv[1]);
    return 1;
  }
  return 0;
}
