// Image decoding with the Windows Imaging Component, part of the system:
// the first frame is converted to 8-bit BGRA and fed strip by strip, as RGB
// rows, into the same grey conversion and Lanczos reducer as elsewhere.
#include "image_decoder.h"

#include "win32.h"

#include <wincodec.h>

#include <algorithm>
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

std::optional<phash::Grid> decode_and_reduce(const std::filesystem::path& path) {
  IWICImagingFactory* factory = g_thread.get();
  if (!factory) return std::nullopt;
  // Opened by us, in the extended-length form and sharing everything, so
  // deep paths work and nobody else's access to the file is in the way.
  const UniqueFd file = win32::open(win32::extended(path), GENERIC_READ, OPEN_EXISTING, win32::Follow::yes);
  if (!file.ok()) return std::nullopt;
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFileHandle(reinterpret_cast<ULONG_PTR>(win32::handle_of(file.get())), nullptr,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out())))
    return std::nullopt;
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT width = 0, height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width < 1 || height < 1 || width > INT32_MAX / 4 ||
      height > INT32_MAX)
    return std::nullopt;
  const phash::PixelLayout layout{phash::Colour::rgb, 3, 1};
  phash::GreyReducer reducer(static_cast<int>(width), static_cast<int>(height));
  const UINT stride = width * 4;
  std::vector<unsigned char> strip(static_cast<std::size_t>(stride) * STRIP_ROWS);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * 3);
  std::vector<std::uint8_t> grey(width);
  for (UINT top = 0; top < height; top += STRIP_ROWS) {
    const UINT rows = std::min(STRIP_ROWS, height - top);
    const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width), static_cast<INT>(rows)};
    if (FAILED(converter->CopyPixels(&rect, stride, stride * rows, strip.data()))) return std::nullopt;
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
  if (!reducer.complete()) return std::nullopt;
  return reducer.result();
}

}  // namespace

// The imaging component is part of every Windows since Vista.
bool decoder_installed() { return true; }

bool start_decoder() { return g_thread.get() != nullptr; }

std::optional<phash::Grid> reduce_image(const std::filesystem::path& path, Format, const DecodeOptions&) {
  try {
    return decode_and_reduce(path);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge row, or the like: no hash
  }
}

void release_thread_state() { g_thread.release(); }

}  // namespace image
