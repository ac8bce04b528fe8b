/*
 * Converts between QImage and JPEG data with libjpeg. Encoder and Decoder each own one libjpeg
 * object and its ErrorManager. A libjpeg error formats its message and longjmps back to the setjmp
 * in whichever of Run, Start or Rows is running, which then returns false with the message left in
 * err. Decoding reads the header and refuses oversized pictures before pixel memory is taken, then
 * fills an RGB888 image row by row.
 */
#include "support/JpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace {

// Errors come back through longjmp to the function that called setjmp; only trivially
// destructible objects live in those functions.
constexpr unsigned long long MaxJpegPixels = 1ULL << 25;

// pub must stay the first member: errorExit casts the jpeg_error_mgr pointer that libjpeg holds
// back to the whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // Never returns to libjpeg; the jump lands in the setjmp of the function now calling it, which
    // must still be running.
    std::longjmp(err->jump, 1);
}

// Messages libjpeg would print are dropped.
void silent(j_common_ptr) {}

void initErrors(ErrorManager& err, jpeg_error_mgr*& slot) {
    slot = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = silent;
    // Cleared so that the message is an empty string until an error or a refusal fills it.
    err.message[0] = 0;
}

struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    bool created = false;

    Encoder() {
        std::memset(&cinfo, 0, sizeof cinfo);
        initErrors(err, cinfo.err);
    }
    ~Encoder() {
        if (created)
            jpeg_destroy_compress(&cinfo);
        std::free(out);
    }

    bool Run(const QImage& rgb, int quality) {
        // setjmp returns 0 now and nonzero when errorExit jumps back, which turns any libjpeg
        // error below into false.
        if (setjmp(err.jump))
            return false;
        jpeg_create_compress(&cinfo);
        created = true;
        jpeg_mem_dest(&cinfo, &out, &outSize);
        cinfo.image_width = static_cast<JDIMENSION>(rgb.width());
        cinfo.image_height = static_cast<JDIMENSION>(rgb.height());
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        // Rows go one at a time from the RGB888 image, whose three bytes per pixel match
        // input_components and JCS_RGB; the line padding of QImage never reaches libjpeg.
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row =
                const_cast<unsigned char*>(rgb.constScanLine(static_cast<int>(cinfo.next_scanline)));
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    bool created = false;

    Decoder() {
        std::memset(&cinfo, 0, sizeof cinfo);
        initErrors(err, cinfo.err);
    }
    ~Decoder() {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }

    bool Start(const std::string& data) {
        if (setjmp(err.jump))
            return false;
        jpeg_create_decompress(&cinfo);
        created = true;
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
                     static_cast<unsigned long>(data.size()));
        jpeg_read_header(&cinfo, TRUE);
        // Checked after the header and before jpeg_start_decompress: 1 << 25 pixels is 33,554,432,
        // so 8192 x 4096 passes and 8192 x 4097 is refused with the message written here.
        if (static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height > MaxJpegPixels) {
            std::snprintf(err.message, sizeof err.message, "JPEG picture of %ux%u pixels refused",
                          cinfo.image_width, cinfo.image_height);
            return false;
        }
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        return true;
    }

    bool Rows(QImage& image) {
        // A fresh jump target is needed, because the one Start set is dead once Start has
        // returned.
        if (setjmp(err.jump))
            return false;
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = image.scanLine(static_cast<int>(cinfo.output_scanline));
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        return true;
    }
};

} // namespace

bool EncodeJpegData(const QImage& picture, int quality, std::string& data, std::string& error) {
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) {
        error = "no picture to compress";
        return false;
    }
    QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull()) {
        error = "no memory to convert the picture";
        return false;
    }
    Encoder enc;
    // Quality is clamped: 0 becomes 1 and 150 becomes 100.
    if (!enc.Run(rgb, quality < 1 ? 1 : quality > 100 ? 100 : quality)) {
        error = enc.err.message;
        return false;
    }
    data.assign(reinterpret_cast<const char*>(enc.out), enc.outSize);
    return true;
}

bool DecodeJpegData(const std::string& data, QImage& picture, std::string& error) {
    Decoder dec;
    if (!dec.Start(data)) {
        error = dec.err.message;
        return false;
    }
    // Rows are copied into an image of three bytes per pixel, so any other component count is
    // refused.
    if (dec.cinfo.output_components != 3) {
        error = "JPEG picture has an unsupported colour space";
        return false;
    }
    QImage image(static_cast<int>(dec.cinfo.output_width), static_cast<int>(dec.cinfo.output_height),
                 QImage::Format_RGB888);
    if (image.isNull()) {
        error = "no memory for the JPEG picture";
        return false;
    }
    if (!dec.Rows(image)) {
        error = dec.err.message;
        return false;
    }
    picture = std::move(image);
    return true;
}

void TJPEGImage::Assign(const QImage& picture) {
    std::string data, error;
    if (!EncodeJpegData(picture, CompressionQuality, data, error))
        throw EJpegError("Could not make a JPEG picture: " + error);
    // The old data is kept when compression fails, since the exception leaves before this move.
    jpeg = std::move(data);
}

void TJPEGImage::LoadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EJpegError("Could not read " + path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw EJpegError("Could not read " + path);
    jpeg = std::move(data);
}
