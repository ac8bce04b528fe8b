#include "JpegWriter.h"

#include <QImage>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// encoder with the message kept here. Nothing with a destructor lives between setjmp and longjmp.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Encodes width x height rows of `components` bytes per pixel; true on success. On failure the
// message is left in err.message. *out is malloc'ed by libjpeg and freed by the caller.
bool Encode(const unsigned char* pixels, int width, int height, qsizetype stride, int components, int quality,
            unsigned char** out, unsigned long* outSize, JpegError& err) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnJpegError;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<qsizetype>(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

std::string EncodeJpeg(const QImage& Image, int Quality) {
    if (Image.isNull())
        throw std::runtime_error("no image to encode");
    const bool grey = Image.allGray();
    const QImage source = Image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);

    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    JpegError err;
    const bool ok = Encode(source.constBits(), source.width(), source.height(), source.bytesPerLine(),
                           grey ? 1 : 3, Quality, &buffer, &size, err);
    std::string jpeg;
    if (ok && buffer)
        jpeg.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    if (!ok)
        throw std::runtime_error(std::string("JPEG encoding failed: ") + err.message);
    return jpeg;
}
