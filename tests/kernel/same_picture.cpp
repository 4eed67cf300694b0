// Whether two PNG pictures are the same, pixel for pixel.
//
// same_picture A.png B.png      exit 0 when they are; else says where not

#include <cstdio>

#include "../png_reader.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: same_picture A.png B.png\n");
        return 2;
    }
    picture::Image a = picture::read_png(argv[1]);
    picture::Image b = picture::read_png(argv[2]);
    if (a.pixels.empty() || b.pixels.empty()) {
        std::printf("same_picture: cannot read %s\n", a.pixels.empty() ? argv[1] : argv[2]);
        return 1;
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
