// Whether two PNG pictures are the same, pixel for pixel.
//
// same_picture A.png B.png           exit 0 when they are; else says where not
// same_picture -t PANEL.png PICTURE.png
//                                    the same for PANEL against PICTURE turned
//                                    a quarter clockwise, as the library's
//                                    270-degree plane rotation shows it

#include <cstdio>
#include <cstring>

#include "../png_reader.h"

namespace {

picture::Image turned(const picture::Image& in) {
    picture::Image out;
    out.width = in.height;
    out.height = in.width;
    out.pixels.resize(in.pixels.size());
    for (unsigned y = 0; y < out.height; ++y) {
        for (unsigned x = 0; x < out.width; ++x) {
            out.pixels[std::size_t{y} * out.width + x] = in.at(y, in.height - 1 - x);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool turn = argc == 4 && std::strcmp(argv[1], "-t") == 0;
    if (argc != 3 && !turn) {
        std::fprintf(stderr, "usage: same_picture [-t] A.png B.png\n");
        return 2;
    }
    const char* first = argv[argc - 2];
    const char* second = argv[argc - 1];
    picture::Image a = picture::read_png(first);
    picture::Image b = picture::read_png(second);
    if (a.pixels.empty() || b.pixels.empty()) {
        std::printf("same_picture: cannot read %s\n", a.pixels.empty() ? first : second);
        return 1;
    }
    if (turn) {
        b = turned(b);
    }
    if (a.width != b.width || a.height != b.height) {
        std::printf("same_picture: %ux%u against %ux%u\n", a.width, a.height, b.width, b.height);
        return 1;
    }
    unsigned differ = 0;
    for (unsigned y = 0; y < a.height; ++y) {
        for (unsigned x = 0; x < a.width; ++x) {
            if (a.at(x, y) != b.at(x, y) && differ++ == 0) {
                std::printf("same_picture: first difference at %u,%u: %06x against %06x\n", x, y, a.at(x, y),
                            b.at(x, y));
            }
        }
    }
    if (differ != 0) {
        std::printf("same_picture: %u of %u pixels differ\n", differ, a.width * a.height);
        return 1;
    }
    return 0;
}
