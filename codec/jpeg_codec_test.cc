// SPDX-License-Identifier: MIT
// jpeg_codec_test.cc - the JPEG codec against files written here with
// libjpeg: every colour model and chroma subsampling, progressive, CMYK with
// and without Adobe's inversion, EXIF and ICC markers; damaged files; the
// encoder's output read back with plain libjpeg calls.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "codec/codec_test_util.h"
#include "gtest/gtest.h"

namespace {

using namespace pellimor;
using codec_test::bytes;

// What make_jpeg writes.
struct jpeg_form {
  // Used only as the SCOPED_TRACE label, so a failing check names the form it came from.
  const char* name;
  // Passed to jpeg_set_colorspace, which turns the input samples into this model. Any value other
  // than JCS_GRAYSCALE in the read tests means three input channels, except for CMYK and YCCK,
  // which take four ink channels.
  J_COLOR_SPACE stored = JCS_YCbCr;  // colour model in the file
  // Written into comp_info[0] only. Every other component keeps the 1x1 factors that
  // jpeg_set_colorspace gave it, so 2x2 means 4:2:0 and 4x1 means 4:1:1.
  int h = 2, v = 2;                  // luma sampling factors (chroma 1x1)
  bool progressive = false;
  // Read only when the stored model is CMYK or YCCK. For other models libjpeg's own choice stands.
  bool adobe = true;  // an Adobe marker (CMYK and YCCK only)
  std::int32_t width = 37, height = 21;
  bool arithmetic = false;  // arithmetic coding instead of Huffman's
  // Zero leaves the scan layout to libjpeg, or to jpeg_simple_progression when progressive is set.
  // Above zero, a hand-made single-component script is used, so it only fits grey files.
  int scans = 0;            // grey only: progressive in this many scans (see make_jpeg)
};

// Writes `img` (grey, RGB or, for a CMYK file, 4-channel CMYK samples) with
// the extra markers given (APP number, contents) and an optional ICC profile.
bytes make_jpeg(const jpeg_form& form, const image& img,
                const std::vector<std::pair<int, bytes>>& markers = {}, const bytes& icc = {}) {
  // libjpeg's standard error manager is used unchanged; its error_exit ends the process, so a
  // failure while writing stops the whole test binary rather than one test.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // libjpeg allocates and grows the output buffer with malloc; it is copied and freed once
  // compression ends.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = img.channels;
  // The channel count picks the input model: 1 is grey, 3 is RGB, and any other count is taken as
  // CMYK (the 4-channel images from cmyk_of).
  cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : img.channels == 3 ? JCS_RGB : JCS_CMYK;
  // The order matters: jpeg_set_defaults derives its tables from in_color_space, and
  // jpeg_set_colorspace then rebuilds the component table. Sampling factors set before either call
  // would be overwritten.
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantisation tables to baseline 8-bit values.
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_set_colorspace(&cinfo, form.stored);
  // This overrides the marker choice jpeg_set_colorspace made for CMYK and YCCK, so a file can be
  // written with no Adobe marker.
  if (form.stored == JCS_CMYK || form.stored == JCS_YCCK) cinfo.write_Adobe_marker = form.adobe;
  cinfo.comp_info[0].h_samp_factor = form.h;
  cinfo.comp_info[0].v_samp_factor = form.v;
  // This replaces any scan script with libjpeg's default progressive script, built for the
  // components as set so far.
  if (form.progressive) jpeg_simple_progression(&cinfo);
  // As many scans as asked, up to 190: DC at full precision, then each AC
  // coefficient on its own, first without its two lowest bits, then
  // refined bit by bit.
  std::vector<jpeg_scan_info> script;
  // DC scan of component 0 only: Ss=Se=0, with no successive approximation.
  if (form.scans > 0) script.push_back({1, {0}, 0, 0, 0, 0});
  // Three passes over the AC coefficients, each stopping once the script reaches form.scans. The
  // first pass sends Al=2, and the next two refine 2→1 and 1→0. That makes 1 + 3 * 63 = 190 scans
  // at most. For 128: the DC scan, 63 first-pass scans and 63 refinements to bit 1 come to 127,
  // plus coefficient 1's last refinement.
  for (const auto& [ah, al] : {std::pair{0, 2}, {2, 1}, {1, 0}})
    for (int k = 1; k < 64 && static_cast<int>(script.size()) < form.scans; ++k)
      script.push_back({1, {0}, k, k, ah, al});
  // An empty script (scans 0) leaves libjpeg's own layout. Otherwise scan_info points into
  // `script`, which must stay alive and unchanged until jpeg_finish_compress.
  if (!script.empty()) {
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  // This applies to every form, so Huffman stays the default when arithmetic is false.
  cinfo.arith_code = form.arithmetic;
  jpeg_start_compress(&cinfo, TRUE);
  // Markers can only be written between jpeg_start_compress and the first scanline. They go out in
  // the order given, each as one APP segment.
  for (const auto& [app, data] : markers)
    jpeg_write_marker(&cinfo, JPEG_APP0 + app, data.data(), data.size());
  // jpeg_write_icc_profile splits a profile longer than one APP2 segment into numbered chunks.
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    // JSAMPROW is a non-const pointer type, so the const row needs a cast; rows are handed over
    // one at a time in order.
    JSAMPROW row = const_cast<JSAMPROW>(img.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The bytes are copied before libjpeg's malloc'd buffer is freed; after that `out` is dangling.
  bytes file(out, out + out_size);
  std::free(out);
  return file;
}

// A file decoded with plain libjpeg calls and the library's defaults.
struct plain_jpeg {
  // The reference decode: libjpeg's default output models turn YCbCr into RGB and keep grey as
  // grey and CMYK or YCCK as CMYK, with the default upsampling.
  image img;
  int h = 0, v = 0;  // luma sampling factors
  int components = 0;
  bool progressive = false;
  bytes icc;
};

// mgr must stay the first member: plain_exit casts cinfo->err, which points at mgr, back to the
// whole struct to reach `jump`.
struct plain_error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// error_exit must not return to libjpeg. This jumps back to the setjmp in read_plain, which then
// reports failure.
void plain_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<plain_error*>(cinfo->err)->jump, 1); }

bool read_plain(const bytes& file, plain_jpeg* out) {
  jpeg_decompress_struct cinfo;
  plain_error err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = plain_exit;
  // Any libjpeg error after this point lands here with setjmp returning 1. The decoder's memory is
  // released and false is returned, with *out possibly partly filled.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  // This must come before jpeg_read_header, or the APP2 segments holding the ICC chunks would be
  // skipped; 0xffff keeps segments of any length.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  JOCTET* icc = nullptr;
  unsigned icc_size = 0;
  // The chunks are reassembled into one malloc'd buffer that the caller must free. When there is
  // no profile, out->icc stays empty.
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
    out->icc.assign(icc, icc + icc_size);
    std::free(icc);
  }
  // Sampling factors, component count and progressive_mode are all known once the header has been
  // read, before any decoding.
  out->h = cinfo.comp_info[0].h_samp_factor;
  out->v = cinfo.comp_info[0].v_samp_factor;
  out->components = cinfo.num_components;
  out->progressive = cinfo.progressive_mode;
  // Output dimensions and output_components only become valid after jpeg_start_decompress.
  jpeg_start_decompress(&cinfo);
  out->img.width = cinfo.output_width;
  out->img.height = cinfo.output_height;
  out->img.channels = cinfo.output_components;
  out->img.allocate();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->img.row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Mean squared error over all samples as a peak-signal-to-noise ratio in dB. Sizes that differ, or
// empty images, give 0 so that any "greater than" check fails. Equal images give 99 instead of an
// infinite value. Example: an MSE of 65.025 gives 10 * log10(65025 / 65.025) = 30.
double psnr(const image& a, const image& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / a.pixels.size()));
}

// A failure is an EXPECT, not an ASSERT, so the test goes on with whatever `img` holds. The
// codec's message is attached to the failure.
image decode_ok(const bytes& file) {
  image img;
  std::string err;
  EXPECT_TRUE(codecs::jpeg_decode(file.data(), file.size(), &img, &err)) << err;
  return img;
}

// Each form is written with libjpeg, decoded by libjpeg with its defaults, and decoded by the
// codec. The codec must match libjpeg sample for sample, and stay within 30 dB PSNR of the source.
TEST(JpegRead, EverySamplingAndModelAsPlainLibjpegDecodesIt) {
  const jpeg_form forms[] = {
      {"grey", JCS_GRAYSCALE, 1, 1},
      {"grey progressive", JCS_GRAYSCALE, 1, 1, true},
      {"4:4:4", JCS_YCbCr, 1, 1},
      {"4:2:2", JCS_YCbCr, 2, 1},
      {"4:2:0", JCS_YCbCr, 2, 2},
      {"4:4:0", JCS_YCbCr, 1, 2},
      {"4:1:1", JCS_YCbCr, 4, 1},
      {"4:2:0 progressive", JCS_YCbCr, 2, 2, true},
      {"4:2:0 one pixel", JCS_YCbCr, 2, 2, false, true, 1, 1},
      {"RGB stored as RGB", JCS_RGB, 1, 1},
      {"grey arithmetic", JCS_GRAYSCALE, 1, 1, false, true, 37, 21, true},
      {"4:2:0 arithmetic", JCS_YCbCr, 2, 2, false, true, 37, 21, true},
      {"4:2:0 progressive arithmetic", JCS_YCbCr, 2, 2, true, true, 37, 21, true},
  };
  for (const jpeg_form& form : forms) {
    SCOPED_TRACE(form.name);
    // Files stored as YCbCr or RGB are both written from, and decoded to, three channels.
    const int channels = form.stored == JCS_GRAYSCALE ? 1 : 3;
    const image source = codec_test::smooth_image(form.width, form.height, channels);
    const bytes file = make_jpeg(form, source);
    plain_jpeg plain;
    ASSERT_TRUE(read_plain(file, &plain));
    // This checks that the form really produced the intended kind of file before the codec is
    // judged on it.
    ASSERT_EQ(plain.progressive, form.progressive);
    image_info info;
    std::string err;
    ASSERT_TRUE(codecs::jpeg_info(file.data(), file.size(), &info, &err)) << err;
    const image got = decode_ok(file);
    // Both the header-only jpeg_info result and the decoded image must report the same size,
    // channel count, 8-bit type and orientation 1, since none of these files carries EXIF.
    for (const image_info* i :
         {static_cast<const image_info*>(&info), static_cast<const image_info*>(&got)}) {
      EXPECT_EQ(i->width, form.width);
      EXPECT_EQ(i->height, form.height);
      EXPECT_EQ(i->channels, channels);
      EXPECT_EQ(i->type, sample_type::u8);
      EXPECT_EQ(i->orientation, 1);
    }
    // Exact equality: the codec must upsample chroma and convert colour exactly as libjpeg's
    // defaults do.
    EXPECT_TRUE(got.pixels == plain.img.pixels);
    EXPECT_GT(psnr(got, source), 30);
  }
}

// CMYK samples that print as `rgb`: no black, each ink the complement of
// its colour; stored inverted when Adobe-style.
image cmyk_of(const image& rgb, bool inverted) {
  // Builds ink with no black. Plain ink is 255 minus the colour with K = 0. The inverted (Adobe)
  // form stores 255 minus the ink, which is the colour itself, with K = 255. Example: red 200
  // becomes ink 55, stored as 55 plain or 200 inverted.
  image cmyk;
  cmyk.width = rgb.width;
  cmyk.height = rgb.height;
  cmyk.channels = 4;
  cmyk.allocate();
  for (std::size_t p = 0; p < rgb.pixels.size() / 3; ++p) {
    for (int c = 0; c < 3; ++c) {
      const int ink = 255 - rgb.pixels[3 * p + c];
      cmyk.pixels[4 * p + c] = static_cast<std::uint8_t>(inverted ? 255 - ink : ink);
    }
    cmyk.pixels[4 * p + 3] = inverted ? 255 : 0;
  }
  return cmyk;
}

// Each CMYK or YCCK file is written from inverted ink when it carries an Adobe marker and from
// plain ink when it does not. Each one also gets a 400-byte profile.
TEST(JpegRead, CmykAndYcckGiveInkWithTheirProfile) {
  const jpeg_form forms[] = {
      {"CMYK, Adobe", JCS_CMYK, 1, 1, false, true},
      {"YCCK, Adobe", JCS_YCCK, 1, 1, false, true},
      {"CMYK progressive, Adobe", JCS_CMYK, 2, 2, true, true},
      {"CMYK without Adobe marker", JCS_CMYK, 1, 1, false, false},
  };
  for (const jpeg_form& form : forms) {
    SCOPED_TRACE(form.name);
    const image rgb = codec_test::smooth_image(form.width, form.height, 3);
    const bytes icc = codec_test::icc_profile(400, "CMYK");
    // Samples inverted exactly when the form writes an Adobe marker.
    const bytes file = make_jpeg(form, cmyk_of(rgb, form.adobe), {}, icc);
    image_info info;
    std::string err;
    ASSERT_TRUE(codecs::jpeg_info(file.data(), file.size(), &info, &err)) << err;
    EXPECT_EQ(info.channels, 4);
    EXPECT_TRUE(info.cmyk);
    EXPECT_FALSE(info.has_alpha());
    const image got = decode_ok(file);
    EXPECT_TRUE(got.cmyk);
    // The decoder must undo Adobe's inversion only when the marker says so. Either way the result
    // is compared against plain ink.
    EXPECT_GT(psnr(got, cmyk_of(rgb, false)), 30);  // ink, however the file stores it
    EXPECT_TRUE(got.icc == icc);
  }
}

// Every file also carries an APP1 ahead of the EXIF one that does not begin with the "Exif"
// header. The orientation must therefore come from the right APP1, in either TIFF byte order.
TEST(JpegRead, OrientationAndIccProfile) {
  // A profile of 70000 bytes does not fit one APP2 segment, so reading it back requires
  // reassembling the chunks.
  const bytes icc = codec_test::icc_profile(70000, "RGB ");  // more than one APP2 marker
  for (bool big_endian : {false, true})
    for (int orientation : {1, 2, 5, 6, 8}) {
      SCOPED_TRACE(std::to_string(orientation) + (big_endian ? " big-endian" : " little-endian"));
      bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
      const bytes exif = codec_test::exif_block(big_endian, orientation);
      app1.insert(app1.end(), exif.begin(), exif.end());
      const bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, '<', 'x', '/', '>'};
      const bytes file =
          make_jpeg({"4:2:0"}, codec_test::smooth_image(37, 21, 3), {{1, xmp}, {1, app1}}, icc);
      image_info info;
      std::string err;
      ASSERT_TRUE(codecs::jpeg_info(file.data(), file.size(), &info, &err)) << err;
      EXPECT_EQ(info.orientation, orientation);
      const image got = decode_ok(file);
      EXPECT_EQ(got.orientation, orientation);
      EXPECT_TRUE(got.icc == icc);
    }
}

TEST(JpegRead, DamagedFilesAreRefusedAndLeaveTheImageAlone) {
  const image source = codec_test::smooth_image(64, 48, 3);
  const bytes baseline = make_jpeg({"4:2:0"}, source);
  const bytes progressive = make_jpeg({"4:2:0 progressive", JCS_YCbCr, 2, 2, true}, source);
  // The SOS length field counts its own two bytes, so the data starts at marker offset + 2 +
  // length. Example: SOS at 600 with length 12 gives 614.
  std::size_t scan = 0;  // first byte after the SOS header
  for (std::size_t i = 2; i + 3 < baseline.size(); ++i)
    if (baseline[i] == 0xff && baseline[i + 1] == 0xda) {
      scan = i + 2 + ((baseline[i + 2] << 8) | baseline[i + 3]);
      break;
    }
  ASSERT_GT(scan, 0u);
  struct damage {
    const char* name;
    bytes file;
  };
  // Keeps the first `size` bytes.
  auto cut = [](const bytes& b, std::size_t size) { return bytes(b.begin(), b.begin() + size); };
  std::vector<damage> cases = {
      {"half a baseline file", cut(baseline, baseline.size() / 2)},
      {"half a progressive file", cut(progressive, progressive.size() / 2)},
      {"progressive without its last scan's end", cut(progressive, progressive.size() - 40)},
      {"SOI only", cut(baseline, 3)},
      {"inside the headers", cut(baseline, 40)},
      {"headers only", cut(baseline, scan)},
      {"neither EOI nor the last byte of the scan", cut(baseline, baseline.size() - 3)},
  };
  {
    // The file has no restart interval, so a restart marker 100 bytes into the scan data cannot be
    // valid there.
    bytes b = baseline;  // a restart marker where none is expected
    b[scan + 100] = 0xff;
    b[scan + 101] = 0xd3;
    cases.push_back({"stray marker in the scan", b});
  }
  {
    bytes b = baseline;
    // The file no longer starts with the 0xff of its SOI marker.
    b[0] = 0;
    cases.push_back({"no SOI", b});
  }
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    // A small image filled beforehand. A refused decode must leave both its size and its samples
    // as they were.
    image img = codec_test::random_image(2, 2, 1, sample_type::u8, 1);
    const image before = img;
    std::string err;
    EXPECT_FALSE(codecs::jpeg_decode(d.file.data(), d.file.size(), &img, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(img.width, 2);
    EXPECT_TRUE(img.pixels == before.pixels);
  }
  // The undamaged files decode, so each refusal above comes from the damage, not from the files
  // themselves.
  decode_ok(baseline);
  decode_ok(progressive);
}

TEST(JpegRead, HugeClaimInATinyFileIsRefused) {
  // A 16x16 grey file whose frame header says 60000x60000 (3.6 gigapixels).
  bytes file = make_jpeg({"grey", JCS_GRAYSCALE, 1, 1}, codec_test::smooth_image(16, 16, 1));
  std::size_t sof = 0;
  // The first 0xff 0xc0 after SOI marks the baseline frame header. After marker (2), length (2)
  // and precision (1), the height sits at +5 and the width at +7, both 16-bit big-endian.
  for (std::size_t i = 2; i + 1 < file.size() && sof == 0; ++i)
    if (file[i] == 0xff && file[i + 1] == 0xc0) sof = i;
  ASSERT_GT(sof, 0u);
  codec_test::put_be(&file, sof + 5, 60000, 2);
  codec_test::put_be(&file, sof + 7, 60000, 2);
  image_info info;
  image img;
  std::string err;
  // Both the header-only path and the full decode must refuse the claim, each with a message, and
  // no pixels may be allocated.
  EXPECT_FALSE(codecs::jpeg_info(file.data(), file.size(), &info, &err));
  EXPECT_FALSE(err.empty());
  err.clear();
  EXPECT_FALSE(codecs::jpeg_decode(file.data(), file.size(), &img, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(img.pixels.empty());
}

// Offset of the first marker `code` (its 0xff byte), 0 when there is none.
std::size_t marker_at(const bytes& file, std::uint8_t code) {
  // Scanning starts past SOI, so 0 can only mean "not found". Any 0xff followed by the code
  // matches, even inside a segment's payload.
  for (std::size_t i = 2; i + 1 < file.size(); ++i)
    if (file[i] == 0xff && file[i + 1] == code) return i;
  return 0;
}

TEST(JpegRead, ArithmeticCodedClaimsAreBoundLikeHuffmanOnes) {
  // libjpeg decodes an arithmetic-coded scan past its data from zeros
  // without a warning: a 122-byte file claiming 20000x20000 came out as
  // 400 megapixels of grey. A file needs a bit a block of its smallest
  // component, whichever the coding.
  jpeg_form form{"grey arithmetic", JCS_GRAYSCALE, 1, 1};
  form.width = form.height = 16;
  form.arithmetic = true;
  const bytes tiny = make_jpeg(form, codec_test::smooth_image(16, 16, 1));
  // SOF9 has the same field layout as SOF0, so height and width are at +5 and +7.
  const std::size_t sof = marker_at(tiny, 0xc9);  // SOF9: sequential, arithmetic-coded
  ASSERT_GT(sof, 0u);
  // One row of blocks 8 * (size + 1) long needs one byte more than the file.
  const auto over = static_cast<std::uint32_t>(64 * (tiny.size() + 1));
  // Frame header dimensions are 16-bit, so the bound must fit one.
  ASSERT_LE(over, 65535u);
  const struct {
    const char* name;
    std::uint32_t width, height;
    bool refused;
  } cases[] = {
      {"60000x60000", 60000, 60000, true},
      {"one block more than a bit each", over, 8, true},
      {"a bit a block", over - 8, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes file = tiny;
    codec_test::put_be(&file, sof + 5, c.height, 2);
    codec_test::put_be(&file, sof + 7, c.width, 2);
    image_info info;
    std::string err;
    EXPECT_EQ(codecs::jpeg_info(file.data(), file.size(), &info, &err), !c.refused);
    // The exact refusal text names the claimed size and the file's byte count. An accepted claim
    // must leave err empty.
    const std::string claim = "jpeg: header claims " + std::to_string(c.width) + "x" +
                              std::to_string(c.height) + " pixels, more than a " +
                              std::to_string(file.size()) + "-byte file can hold";
    EXPECT_EQ(err, c.refused ? claim : "");
    // The decode is tried only for the refused claims, and it must allocate nothing.
    if (c.refused) {
      image img;
      EXPECT_FALSE(codecs::jpeg_decode(file.data(), file.size(), &img, &err));
      EXPECT_TRUE(img.pixels.empty());
    }
  }
}

TEST(JpegRead, ScansCutShortAreRefusedAsTruncated) {
  // Noise, so that the blocks decoded from zeros after a cut cost far more
  // than a flat area would.
  const image noise = codec_test::random_image(64, 48, 3, sample_type::u8, 7);
  auto make = [&](bool progressive, bool arithmetic, const image& img) {
    jpeg_form form{"", JCS_YCbCr, 2, 2, progressive};
    form.width = img.width;
    form.height = img.height;
    form.arithmetic = arithmetic;
    return make_jpeg(form, img);
  };
  const bytes huffman = make(false, false, noise), arithmetic = make(false, true, noise),
              huffman_progressive = make(true, false, noise),
              arithmetic_progressive = make(true, true, noise);
  // A middle of the entropy-coded data, not just after a 0xff byte.
  auto middle = [&](const bytes& b) {
    const std::size_t sos = marker_at(b, 0xda);
    std::size_t at = (sos + 2 + ((b[sos + 2] << 8) | b[sos + 3]) + b.size()) / 2;
    while (b[at - 1] == 0xff) --at;
    return at;
  };
  auto cut = [&](const bytes& b, bool end_marker) {
    // Everything before the middle, with an end-of-image marker appended when asked.
    bytes c(b.begin(), b.begin() + middle(b));
    if (end_marker) c.insert(c.end(), {0xff, 0xd9});
    return c;
  };
  // Calls middle twice on the same unchanged bytes, so both writes land at one offset.
  auto marked = [&](const bytes& b) {  // an end marker written over the middle, the rest left
    bytes c = b;
    c[middle(b)] = 0xff;
    c[middle(b) + 1] = 0xd9;
    return c;
  };
  // The two ways a scan can run out, as worded in the codec's message after the scan number.
  const std::string marker = "meets a marker", end = "meets the end of the file";
  const struct {
    const char* name;
    bytes file;
    std::string how;
  } cases[] = {
      {"Huffman, cut", cut(huffman, true), marker},
      {"Huffman, end marker in the scan", marked(huffman), marker},
      {"Huffman, cut without an end marker", cut(huffman, false), end},
      {"arithmetic, cut", cut(arithmetic, true), marker},
      {"arithmetic, end marker in the scan", marked(arithmetic), marker},
      {"arithmetic, cut without an end marker", cut(arithmetic, false), end},
      {"Huffman progressive, cut", cut(huffman_progressive, true), marker},
      {"arithmetic progressive, cut", cut(arithmetic_progressive, true), marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image_info info;
    std::string err;
    EXPECT_TRUE(codecs::jpeg_info(c.file.data(), c.file.size(), &info, &err))
        << err;  // the headers are whole
    // Filled beforehand so the test can see that a refused decode writes nothing.
    image img = codec_test::random_image(2, 2, 1, sample_type::u8, 1);
    const image before = img;
    EXPECT_FALSE(codecs::jpeg_decode(c.file.data(), c.file.size(), &img, &err));
    // The message must begin with this prefix; rfind at 0 tests only the start.
    EXPECT_EQ(err.rfind("jpeg: the data ends before the last block: scan ", 0), 0u) << err;
    EXPECT_NE(err.find(c.how + " with "), std::string::npos) << err;
    EXPECT_TRUE(img.width == 2 && img.pixels == before.pixels);
  }
  // Whole files decode as libjpeg decodes them, including arithmetic-coded
  // ones whose flat bottom was coded as zero bytes and left out, so that
  // they are decoded from zeros after their last marker too.
  image flat_bottom = codec_test::random_image(256, 320, 3, sample_type::u8, 8);
  // Every row from 64 down, across all channels, is set to 128, so the lower 256 rows are flat
  // mid-grey.
  std::fill(flat_bottom.pixels.begin() + flat_bottom.row_bytes() * 64, flat_bottom.pixels.end(), 128);
  const std::pair<const char*, bytes> whole[] = {
      {"Huffman", huffman},
      {"arithmetic", arithmetic},
      {"Huffman progressive", huffman_progressive},
      {"arithmetic progressive", arithmetic_progressive},
      {"arithmetic, flat bottom", make(false, true, flat_bottom)},
      {"arithmetic progressive, flat bottom", make(true, true, flat_bottom)},
  };
  for (const auto& [name, file] : whole) {
    SCOPED_TRACE(name);
    plain_jpeg plain;
    ASSERT_TRUE(read_plain(file, &plain));
    // The codec must agree with libjpeg sample for sample on each whole file.
    EXPECT_TRUE(decode_ok(file).pixels == plain.img.pixels);
  }
  // A file that lacks only its end-of-image marker is whole when its one
  // scan holds every component; with more scans to come it may be missing
  // some of them, and is refused. Cut any shorter, it is truncated.
  auto without_end = [](const bytes& b, std::size_t more) { return bytes(b.begin(), b.end() - 2 - more); };
  // A sequential Huffman file missing only its end marker must decode exactly as the whole file
  // does.
  EXPECT_TRUE(decode_ok(without_end(huffman, 0)).pixels == decode_ok(huffman).pixels);
  // Losing a byte of data, a progressive file without its end marker, and an arithmetic-coded one
  // without its end marker are each expected to fail with "meets the end of the file".
  for (const auto& [name, file, want] :
       {std::tuple{"Huffman, a byte of data gone", without_end(huffman, 1), "meets the end of the file"},
        std::tuple{"Huffman progressive", without_end(huffman_progressive, 0), "meets the end of the file"},
        std::tuple{"arithmetic", without_end(arithmetic, 0), "meets the end of the file"}}) {
    SCOPED_TRACE(name);
    image img;
    std::string err;
    EXPECT_FALSE(codecs::jpeg_decode(file.data(), file.size(), &img, &err));
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
}

TEST(JpegRead, ProgressiveFilesOfTooManyScansAreRefused) {
  const image grey = codec_test::smooth_image(40, 24, 1);
  for (const bool arithmetic : {false, true}) {
    // From the script make_jpeg builds, 10 scans has the DC scan and first passes of coefficients
    // 1 to 9. 128 is the limit itself and must decode. 129 is one past it.
    for (const int scans : {10, 128, 129}) {
      SCOPED_TRACE(std::to_string(scans) + (arithmetic ? " arithmetic" : " Huffman"));
      jpeg_form form{"progressive grey", JCS_GRAYSCALE, 1, 1};
      form.scans = scans;
      form.arithmetic = arithmetic;
      const bytes file = make_jpeg(form, grey);
      image img;
      std::string err;
      // This goes through the format-generic entry point, so the scan limit is checked on that
      // path too.
      const bool ok = decode_image(file.data(), file.size(), image_format::jpeg, &img, &err);
      if (scans > 128) {
        EXPECT_FALSE(ok);
        // The refusal text must match exactly, and nothing may be allocated.
        EXPECT_EQ(err, "jpeg: the file has more than 128 scans");
        EXPECT_TRUE(img.pixels.empty());
        continue;
      }
      ASSERT_TRUE(ok) << err;
      plain_jpeg plain;
      ASSERT_TRUE(read_plain(file, &plain));
      EXPECT_TRUE(img.pixels == plain.img.pixels);
    }
  }
}

TEST(JpegWrite, SubsamplingQualityAndLayouts) {
  struct write_case {
    int channels;
    int quality;
    int components, h, v;
  };
  // Channels and quality against the expected layout. Quality 89 must give 2x2 luma (4:2:0) and 90
  // must give 1x1 (4:4:4). Four channels must give three components, and two channels must give
  // one.
  const write_case cases[] = {
      {3, 89, 3, 2, 2}, {3, 90, 3, 1, 1}, {4, 75, 3, 2, 2}, {1, 92, 1, 1, 1}, {2, 50, 1, 1, 1},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, quality " + std::to_string(c.quality));
    const image img = codec_test::smooth_image(45, 31, c.channels);
    std::string err;
    const bytes file = codec_test::encode(img, image_format::jpeg, &err, c.quality);
    ASSERT_FALSE(file.empty()) << err;
    plain_jpeg plain;
    ASSERT_TRUE(read_plain(file, &plain));
    EXPECT_EQ(plain.components, c.components);
    EXPECT_EQ(plain.h, c.h);
    EXPECT_EQ(plain.v, c.v);
    EXPECT_FALSE(plain.progressive);
    // Alpha dropped: the same file as from the colour channels alone.
    const int colour = c.components;
    image without_alpha = codec_test::smooth_image(45, 31, colour);
    for (std::size_t p = 0; p < without_alpha.pixels.size() / colour; ++p)
      for (int k = 0; k < colour; ++k) without_alpha.pixels[p * colour + k] = img.pixels[p * c.channels + k];
    EXPECT_TRUE(codec_test::encode(without_alpha, image_format::jpeg, &err, c.quality) == file);
    // Quality 90 and above keeps full chroma, so a higher floor is expected.
    EXPECT_GT(psnr(plain.img, without_alpha), c.quality >= 90 ? 38 : 30);
  }
  // 16-bit samples are brought to 8 bits first: 257 * v is v.
  const image eight = codec_test::smooth_image(20, 10, 3);
  image sixteen = eight;
  sixteen.type = sample_type::u16;
  sixteen.allocate();
  for (std::size_t i = 0; i < eight.pixels.size(); ++i) {
    // 257 * v puts v in both bytes, e.g. 200 * 257 = 51400 = 0xC8C8. The value is stored in host
    // byte order.
    const std::uint16_t v = eight.pixels[i] * 257;
    std::memcpy(&sixteen.pixels[2 * i], &v, 2);
  }
  std::string err;
  EXPECT_TRUE(codec_test::encode(sixteen, image_format::jpeg, &err) ==
              codec_test::encode(eight, image_format::jpeg, &err));
  // Lower quality, smaller file.
  const image big = codec_test::smooth_image(200, 150, 3);
  EXPECT_LT(codec_test::encode(big, image_format::jpeg, &err, 30).size(),
            codec_test::encode(big, image_format::jpeg, &err, 95).size());
}

TEST(JpegWrite, IccProfileTravelsByteForByte) {
  // One APP2 chunk holds 65535 minus its 2-byte length and 14-byte ICC header, which is 65519
  // bytes.
  for (std::size_t size : {200u, 65519u, 65520u, 200000u}) {  // one APP2 marker holds 65519 bytes
    SCOPED_TRACE(size);
    image img = codec_test::smooth_image(16, 16, 3);
    // The profile length is rounded up to a multiple of 4; for example, 201 would become 204.
    img.icc = codec_test::icc_profile(size / 4 * 4 + (size % 4 ? 4 : 0), "RGB ");
    std::string err;
    const bytes file = codec_test::encode(img, image_format::jpeg, &err);
    ASSERT_FALSE(file.empty()) << err;
    plain_jpeg plain;
    ASSERT_TRUE(read_plain(file, &plain));
    // Both plain libjpeg and the codec must get back exactly the bytes that were encoded.
    EXPECT_TRUE(plain.icc == img.icc);
    EXPECT_TRUE(decode_ok(file).icc == img.icc);
  }
}

TEST(JpegWrite, RefusesBadQualityAndASinkThatStops) {
  const image img = codec_test::random_image(300, 200, 3, sample_type::u8, 4);  // well over one 64 KiB buffer
  // Quality must be within 1 to 100. Values outside that range give empty output and a message.
  for (int quality : {0, -5, 101}) {
    std::string err;
    EXPECT_TRUE(codec_test::encode(img, image_format::jpeg, &err, quality).empty());
    EXPECT_FALSE(err.empty());
  }
  for (int quality : {1, 100}) {
    std::string err;
    EXPECT_FALSE(codec_test::encode(img, image_format::jpeg, &err, quality).empty()) << err;
  }
  // The sink accepts its first call and fails the second, either by returning false or by
  // throwing. The encoder must stop after that second call, return false and fill err, so a thrown
  // exception must not escape encode_image.
  for (bool throws : {false, true}) {
    int calls = 0;
    std::string err;
    const bool ok = encode_image(
        img, image_format::jpeg, {},
        [&](const std::uint8_t*, std::size_t) {
          if (++calls < 2) return true;
          if (throws) throw std::runtime_error("disk gone");
          return false;
        },
        &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
