// The status display on a framebuffer driver that reports any geometry: any xres,
// yres, bits per pixel, line length and pixel memory size, changed or refused at
// each request; then the drawing calls of a run and any others. The pixel memory
// is allocated at exactly smem_len bytes, so a write past it is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display.h"
#include "fuzz_phone.h"
#include "kernel_abi.h"

namespace {

constexpr char FB_DEVICE[] = "/dev/graphics/fb0";
FuzzedDataProvider* input = nullptr;

// Small values most of the time (real panels), any 32-bit value otherwise.
uint32_t dimension(FuzzedDataProvider& in, uint32_t typical) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, typical)
                            : in.ConsumeIntegral<uint32_t>();
}

void geometry(FuzzedDataProvider& in, struct fb_var_screeninfo* v) {
    v->xres = dimension(in, 1500);
    v->yres = dimension(in, 2500);
    v->xres_virtual = in.ConsumeIntegral<uint32_t>();
    v->yres_virtual = in.ConsumeIntegral<uint32_t>();
    v->xoffset = in.ConsumeIntegral<uint32_t>();
    v->yoffset = in.ConsumeIntegral<uint32_t>();
    constexpr uint32_t depths[] = {8, 16, 24, 32};
    v->bits_per_pixel =
        in.ConsumeBool() ? depths[in.ConsumeIntegralInRange(0, 3)] : in.ConsumeIntegral<uint32_t>();
    for (struct fb_bitfield* f : {&v->red, &v->green, &v->blue, &v->transp}) {
        f->offset = in.ConsumeIntegral<uint8_t>();
        f->length = in.ConsumeIntegral<uint8_t>();
    }
}

int fb_ioctl(const std::string& path, unsigned long request, void* arg) {
    FuzzedDataProvider& in = *input;
    if (path != FB_DEVICE) {
        errno = ENOTTY;
        return -1;
    }
    switch (request) {
        case FBIOGET_VSCREENINFO: {
            // The first answer, or what the driver made of the last request.
            auto* v = static_cast<struct fb_var_screeninfo*>(arg);
            if (in.ConsumeBool()) geometry(in, v);
            return 0;
        }
        case FBIOPUT_VSCREENINFO:
            return 0;
        case FBIOGET_FSCREENINFO: {
            auto* f = static_cast<struct fb_fix_screeninfo*>(arg);
            memset(f, 0, sizeof(*f));
            f->line_length = dimension(in, 6000);
            f->smem_len = dimension(in, 2u << 20);
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
    }
}

unsigned char mask(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned char>(0, 7)
                            : in.ConsumeIntegral<unsigned char>();
}

// Text cells are the program's own constants, not the driver's: any value a caller
// could plausibly pass, short of the int limits where stepping along a line wraps.
int cell(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, 80)
                            : in.ConsumeIntegralInRange(-(1 << 24), 1 << 24);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    input = &in;
    fuzz::reset();
    fuzz::set_file(FB_DEVICE, "");
    fuzz::set_ioctl(fb_ioctl);
    fuzz::set_max_mapping(4u << 20);
    fuzz::set_fate(&in);
    memset(&vinfo, 0, sizeof(vinfo));
    geometry(in, &vinfo);  // what the driver starts from

    open_fb();
    clear_text();
    // The drawing calls of a run, in its order.
    write_assiic_test(7, banner_test);
    print_text(2, 0, 7, "eMMC Test v0.1\n");
    print_text(3, 0, 7, "P/E cycle=1/5 \n");
    write_assiic_test(7, banner_test);
    write_assiic_test(in.ConsumeBool() ? 2 : 7, in.ConsumeBool() ? banner_pass : banner_fail);
    // Then any others.
    const unsigned char* banners[] = {banner_test, banner_pass, banner_fail};
    for (int n = 0; n < 8 && in.remaining_bytes() > 0; ++n) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                write_assiic_test(mask(in), banners[in.ConsumeIntegralInRange(0, 2)]);
                break;
            case 1: {
                std::string text = in.ConsumeRandomLengthString(40);
                print_text(cell(in), cell(in), mask(in), text.c_str());
                break;
            }
            case 2:
                write_assiic(cell(in), cell(in), mask(in), in.ConsumeIntegral<unsigned char>());
                break;
            default:
                clear_text();
                break;
        }
    }

    // Below 24 bits per pixel nothing is drawn: the memory stays as cleared.
    if (fb_mem != nullptr && vinfo.bits_per_pixel < 24 &&
        std::any_of(fb_mem, fb_mem + finfo.smem_len, [](unsigned char b) { return b != 0; })) {
        fprintf(stderr, "drawn at %u bits per pixel\n", vinfo.bits_per_pixel);
        abort();
    }
    fb_mem = nullptr;  // freed by the next reset
    return 0;
}
