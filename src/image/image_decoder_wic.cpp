// Image decoding with the Windows Imaging Component, part of the system:
// the first frame is converted to 8-bit BGRA and fed strip by strip, as RGB
// rows, into the same grey conversion and Lanczos reducer as elsewhere.
#include "image/image_decoder.h"

#include "image/exif_orientation.h"
#include "os/file_io.h"
#include "os/win32.h"

#include <wincodec.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace image {

namespace {

// Rows asked of the decoder at a time: a few rows of memory, whatever the image.
constexpr UINT STRIP_ROWS = 16;

template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM and the imaging factory, once per decoding thread.
struct ThreadState {
  bool com_started = false;
  IWICImagingFactory* factory = nullptr;

  IWICImagingFactory* get() {
    if (factory) return factory;
    if (!com_started) {
      const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      com_started = SUCCEEDED(hr);  // S_FALSE too: started before, undone as often
    }
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory))))
      factory = nullptr;
    return factory;
  }
  void release() {
    if (factory) factory->Release();
    factory = nullptr;
    if (com_started) CoUninitialize();
    com_started = false;
  }
};

thread_local ThreadState g_thread;

// The EXIF orientation tag of the frame (1 when it has none), where the
// imaging component keeps it: the APP1 block of a JPEG, the first IFD of
// a TIFF.
int orientation_of(IWICBitmapFrameDecode* frame) {
  Com<IWICMetadataQueryReader> reader;
  if (FAILED(frame->GetMetadataQueryReader(reader.out()))) return 1;
  for (const wchar_t* query : {L"/app1/ifd/{ushort=274}", L"/ifd/{ushort=274}"}) {
    PROPVARIANT value;
    PropVariantInit(&value);
    int orientation = 0;
    if (SUCCEEDED(reader->GetMetadataByName(query, &value)) && value.vt == VT_UI2) orientation = value.uiVal;
    PropVariantClear(&value);
    if (orientation >= 1 && orientation <= 8) return orientation;
  }
  return 1;
}

// The orientation of the picture in `file`: for a JPEG from its EXIF block
// as read by us (the imaging component of wine gives no JPEG metadata),
// for the rest from the imaging component.
int picture_orientation(IWICBitmapFrameDecode* frame, int file, Format format) {
  if (format != Format::jpeg) return orientation_of(frame);
  std::vector<std::uint8_t> head(JPEG_HEAD_BYTES);
  const long long got = file_io::read_at(file, head.data(), head.size(), 0);
  if (got <= 0) return 1;
  head.resize(static_cast<std::size_t>(got));
  return orientation_in_jpeg_head(head);
}

// How the imaging component's flip-rotator turns a picture stored with
// `orientation` upright: it turns clockwise first, then mirrors.
WICBitmapTransformOptions transform_of(int orientation) {
  switch (orientation) {
    case 2:
      return WICBitmapTransformFlipHorizontal;
    case 3:
      return WICBitmapTransformRotate180;
    case 4:
      return WICBitmapTransformFlipVertical;
    case 5:
      return static_cast<WICBitmapTransformOptions>(WICBitmapTransformRotate90 | WICBitmapTransformFlipHorizontal);
    case 6:
      return WICBitmapTransformRotate90;
    case 7:
      return static_cast<WICBitmapTransformOptions>(WICBitmapTransformRotate270 | WICBitmapTransformFlipHorizontal);
    case 8:
      return WICBitmapTransformRotate270;
    default:
      return WICBitmapTransformRotate0;
  }
}

using Outcome = Reduction::Outcome;

// Whether the picture of `width` x `height` in `file` may be decoded.
bool may_decode(const UniqueFd& file, UINT width, UINT height) {
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(win32::handle_of(file.get()), &bytes)) return false;
  return within_bounds({{static_cast<int>(width), static_cast<int>(height)}, bytes.QuadPart, 0});
}

Reduction decode_and_reduce(const std::filesystem::path& path, Format format) {
  IWICImagingFactory* factory = g_thread.get();
  if (!factory) return {};
  // Opened by us, in the extended-length form and sharing everything, so
  // deep paths work and nobody else's access to the file is in the way.
  const UniqueFd file = win32::open(win32::extended(path), GENERIC_READ, OPEN_EXISTING, win32::Follow::yes);
  if (!file.ok()) return {};
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFileHandle(reinterpret_cast<ULONG_PTR>(win32::handle_of(file.get())), nullptr,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out())))
    return {};
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return {};
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return {};
  UINT width = 0, height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width < 1 || height < 1 || width > INT32_MAX / 4 ||
      height > INT32_MAX)
    return {};
  if (!may_decode(file, width, height)) return {Outcome::over_bound};
  const auto deadline = std::chrono::steady_clock::now() + PICTURE_TIME_LIMIT;
  const phash::PixelLayout layout{phash::Colour::rgb, 3, 1};
  phash::GreyReducer reducer(static_cast<int>(width), static_cast<int>(height));
  const UINT stride = width * 4;
  std::vector<unsigned char> strip(static_cast<std::size_t>(stride) * STRIP_ROWS);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * 3);
  std::vector<std::uint8_t> grey(width);
  for (UINT top = 0; top < height; top += STRIP_ROWS) {
    if (std::chrono::steady_clock::now() > deadline) return {Outcome::over_bound};
    const UINT rows = std::min(STRIP_ROWS, height - top);
    const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width), static_cast<INT>(rows)};
    if (FAILED(converter->CopyPixels(&rect, stride, stride * rows, strip.data()))) return {};
    for (UINT y = 0; y < rows; ++y) {
      const unsigned char* bgra = strip.data() + static_cast<std::size_t>(y) * stride;
      for (UINT x = 0; x < width; ++x) {  // alpha is ignored, as elsewhere
        rgb[3 * x] = bgra[4 * x + 2];
        rgb[3 * x + 1] = bgra[4 * x + 1];
        rgb[3 * x + 2] = bgra[4 * x];
      }
      phash::row_to_grey(rgb.data(), static_cast<int>(width), layout, grey.data());
      reducer.add_row(grey.data());
    }
  }
  if (!reducer.complete()) return {};
  return {Outcome::reduced, phash::upright(reducer.result(), picture_orientation(frame.get(), file.get(), format))};
}

// The first frame of the picture at `path`, as 8-bit BGRA. `file` holds
// the file open for as long as the decoder reads it.
bool open_bgra(IWICImagingFactory* factory, const std::filesystem::path& path, UniqueFd& file,
               Com<IWICBitmapDecoder>& decoder, Com<IWICBitmapFrameDecode>& frame,
               Com<IWICFormatConverter>& converter) {
  file = win32::open(win32::extended(path), GENERIC_READ, OPEN_EXISTING, win32::Follow::yes);
  if (!file.ok()) return false;
  return SUCCEEDED(factory->CreateDecoderFromFileHandle(reinterpret_cast<ULONG_PTR>(win32::handle_of(file.get())),
                                                        nullptr, WICDecodeMetadataCacheOnDemand, decoder.out())) &&
         SUCCEEDED(decoder->GetFrame(0, frame.out())) && SUCCEEDED(factory->CreateFormatConverter(converter.out())) &&
         SUCCEEDED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                         0.0, WICBitmapPaletteTypeCustom));
}

std::optional<Thumbnail> make_thumbnail(const std::filesystem::path& path, Format format, PixelSize box) {
  IWICImagingFactory* factory = g_thread.get();
  if (!factory || box.width < 1 || box.height < 1) return std::nullopt;
  UniqueFd file;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  if (!open_bgra(factory, path, file, decoder, frame, converter)) return std::nullopt;
  UINT width = 0, height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width < 1 || height < 1 || width > INT32_MAX / 4 ||
      height > INT32_MAX)
    return std::nullopt;
  const int orientation = picture_orientation(frame.get(), file.get(), format);
  const bool quarter_turn = orientation >= 5;
  Thumbnail result;
  result.full = quarter_turn ? PixelSize{static_cast<int>(height), static_cast<int>(width)}
                             : PixelSize{static_cast<int>(width), static_cast<int>(height)};
  if (!may_decode(file, width, height)) return result;  // the size alone
  // Shrunk to fit the box (upright), never enlarged, then turned.
  const double scale = std::min(1.0, std::min(static_cast<double>(box.width) / result.full.width,
                                              static_cast<double>(box.height) / result.full.height));
  const UINT scaled_w = std::max(1u, static_cast<UINT>(width * scale));
  const UINT scaled_h = std::max(1u, static_cast<UINT>(height * scale));
  Com<IWICBitmapScaler> scaler;
  if (FAILED(factory->CreateBitmapScaler(scaler.out())) ||
      FAILED(scaler->Initialize(converter.get(), scaled_w, scaled_h, WICBitmapInterpolationModeFant)))
    return result;  // the size alone
  Com<IWICBitmapFlipRotator> rotator;
  if (FAILED(factory->CreateBitmapFlipRotator(rotator.out())) ||
      FAILED(rotator->Initialize(scaler.get(), transform_of(orientation))))
    return result;
  const UINT out_w = quarter_turn ? scaled_h : scaled_w;
  const UINT out_h = quarter_turn ? scaled_w : scaled_h;
  std::vector<unsigned char> bgra(static_cast<std::size_t>(out_w) * out_h * 4);
  if (FAILED(rotator->CopyPixels(nullptr, out_w * 4, static_cast<UINT>(bgra.size()), bgra.data()))) return result;
  result.size = PixelSize{static_cast<int>(out_w), static_cast<int>(out_h)};
  result.rgb.resize(static_cast<std::size_t>(out_w) * out_h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(out_w) * out_h; i < n; ++i) {
    const unsigned alpha = bgra[4 * i + 3];  // laid on black
    result.rgb[3 * i] = static_cast<std::uint8_t>(bgra[4 * i + 2] * alpha / 255);
    result.rgb[3 * i + 1] = static_cast<std::uint8_t>(bgra[4 * i + 1] * alpha / 255);
    result.rgb[3 * i + 2] = static_cast<std::uint8_t>(bgra[4 * i] * alpha / 255);
  }
  return result;
}

}  // namespace

// The imaging component is part of every Windows since Vista.
bool decoder_installed() { return true; }

bool start_decoder() { return g_thread.get() != nullptr; }

Reduction reduce_image(const std::filesystem::path& path, Format format, const DecodeOptions&) {
  try {
    return decode_and_reduce(path, format);
  } catch (const std::exception&) {
    return {};  // out of memory on a huge row, or the like: no hash
  }
}

// The decoder's own calls cannot be cut short, so `time_limit` is not
// applied here.
std::optional<Thumbnail> thumbnail(const std::filesystem::path& path, Format format, PixelSize box,
                                   std::chrono::milliseconds) {
  try {
    return make_thumbnail(path, format, box);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void release_thread_state() { g_thread.release(); }

}  // namespace image
