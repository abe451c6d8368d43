#pragma once

// A HEIC photo made for a test with libheif's own encoder.
#include <QByteArray>
#include <libheif/heif.h>

namespace kestrow::test {

// A HEIC photo as a camera writes it: stored sideways, with a rotation to
// show it upright. Empty when this libheif has no HEVC encoder.
inline QByteArray encodeHeic(int width, int height, heif_orientation orientation)
{
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    QByteArray out;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_image *image = nullptr;
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
        int stride = 0;
        uint8_t *p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                p[y * stride + 3 * x] = uint8_t(x);
                p[y * stride + 3 * x + 1] = uint8_t(y);
                p[y * stride + 3 * x + 2] = 128;
            }
        heif_encoder_set_lossy_quality(encoder, 50);
        heif_encoding_options *options = heif_encoding_options_alloc();
        options->image_orientation = orientation;
        if (heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok) {
            heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *userdata) {
                                   static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data),
                                                                               qsizetype(size));
                                   return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                               }};
            heif_context_write(ctx, &writer, &out);
        }
        heif_encoding_options_free(options);
        heif_image_release(image);
        heif_encoder_release(encoder);
    }
    heif_context_free(ctx);
    return out;
}

} // namespace kestrow::test
