#pragma once
// JPEG encoding through libjpeg.
#include <string>

class QImage;

// The image as a baseline JPEG of the given quality (1..100): one grey channel when the image holds
// only greys, else RGB. Raises std::runtime_error with libjpeg's text when encoding fails or the
// image is empty.
std::string EncodeJpeg(const QImage& Image, int Quality);
