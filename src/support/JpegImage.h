#pragma once
// A JPEG picture held as its file data, and the libjpeg conversions to and from QImage.
#include <QImage>
#include <stdexcept>
#include <string>

class EJpegError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TJPEGImage {
public:
    explicit TJPEGImage(int quality = 90) : CompressionQuality(quality) {}

    // Quality (1..100) used when a picture is compressed into this image.
    int CompressionQuality;

    // Compresses the picture; raises EJpegError when it is empty or cannot be compressed.
    void Assign(const QImage& picture);
    // Takes JPEG data as it is.
    void LoadFromData(std::string data) { jpeg = std::move(data); }
    // Reads a JPEG file as it is; raises EJpegError when it cannot be read.
    void LoadFromFile(const std::string& path);

    const std::string& Data() const { return jpeg; }
    bool Empty() const { return jpeg.empty(); }
    void Clear() { jpeg.clear(); }

private:
    std::string jpeg;
};

// Compresses a picture into JPEG data; false with a reason on failure.
bool EncodeJpegData(const QImage& picture, int quality, std::string& data, std::string& error);
// Decodes JPEG data into an RGB picture; false with a reason on failure (a picture of absurd size
// is refused before memory is taken for it).
bool DecodeJpegData(const std::string& data, QImage& picture, std::string& error);
