/*
 * Finds capture drivers and grabs single frames from them as QImages. The drivers are the V4L2
 * capture nodes under /dev, sorted by number, followed by the drivers a dynamically loaded
 * simulator library reports. listDrivers rebuilds this combined list on every call, so an index
 * means a position in the list as it stands at that call. TCaptureSession holds either an open
 * V4L2 descriptor with a cached format or a simulator handle, and never both, because Connect
 * disconnects first. A V4L2 grab first settles a readable pixel format (ensureFormat,
 * chooseFormat), then takes one frame with read() or a short-lived mmap stream, and convertFrame
 * turns the bytes into RGB888; a simulated grab receives packed RGB directly.
 */
#include "devices/vfwutils.h"

#include "devices/VfwSimApi.h"
#include "imports/DriverLoader.h"
#include "support/BoundedIo.h"
#include "support/IntText.h"
#include "support/JpegImage.h"
#include "support/TovyText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The grab runs on the engine's event thread: a device that delivers nothing must not hold it long.
constexpr int GrabWaitMs = 5000;
// Descriptions are read into buffers of this size (the text is one less at most).
constexpr int DescriptionSize = 256;
// A simulator that never says "no more" is not asked past this.
constexpr unsigned MaxSimDrivers = 256;
// Upper bound on a frame read with read(): 64 << 20 is 67,108,864 bytes. A larger or zero reported
// size is refused before any buffer is allocated.
constexpr std::size_t MaxFrameBytes = std::size_t(64) << 20;

// Repeats the ioctl while a signal interrupts it (EINTR), so callers see only real failures; the
// result and errno are those of the last attempt.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Reads errno at the moment of the call, so it must follow the failing system call before anything
// else can set errno.
std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Video hardware belongs to the machine itself, so its nodes are looked for in the real /dev, not
// under KIOVAHUB_ROOT.
std::vector<std::string> videoNodes() {
    // Pairs of node number and path, so the sort is numeric: video2 comes before video10, which a
    // sort by name would reverse.
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir("/dev")) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            // Requires at least one character after "video", so a bare "video" entry is skipped.
            if (name.size() <= 5 || name.compare(0, 5, "video") != 0)
                continue;
            std::string digits = name.substr(5);
            // At most six digits keeps the number well inside a 32-bit int; names with other
            // characters after "video" are not counted.
            if (digits.size() > 6 || !AllDigits(digits))
                continue;
            std::int32_t number = 0;
            ParseInt32(digits, number);
            found.emplace_back(number, "/dev/" + name);
        }
        ::closedir(dir);
    }
    // Pairs compare by number first and then by path, which gives the driver indexes a fixed
    // order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found)
        nodes.push_back(f.second);
    return nodes;
}

std::uint32_t deviceCaps(const v4l2_capability& cap) {
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node alone, while capabilities
    // covers the whole device. Using the node's own set keeps a non-capture node of a capture
    // device from passing.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Metadata and output nodes share the names of capture nodes; only these can give a frame.
bool canCapture(const v4l2_capability& cap) {
    std::uint32_t c = deviceCaps(cap);
    // The node must capture video and offer either read() or streaming, the two ways readFrame and
    // streamFrame take a frame.
    return (c & V4L2_CAP_VIDEO_CAPTURE) && (c & (V4L2_CAP_READWRITE | V4L2_CAP_STREAMING));
}

std::string cardName(const v4l2_capability& cap) {
    const char* p = reinterpret_cast<const char*>(cap.card);
    // The card field need not end in a null when it is full, so its length is bounded by the array
    // size.
    return std::string(p, ::strnlen(p, sizeof cap.card));
}

struct DriverEntry {
    std::string name;
    std::string device; // a V4L2 node, or "" for a simulated driver
    // The simulator's own driver number, or -1 for a V4L2 node; Connect uses it to tell the two
    // kinds apart.
    int simIndex = -1;
};

void addVideoDevices(std::vector<DriverEntry>& list) {
    for (const std::string& path : videoNodes()) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        // The descriptor is closed right after the query, because the list keeps only the path and
        // Connect opens the node again.
        bool usable = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && canCapture(cap);
        ::close(fd);
        // The card name is cut to 255 bytes, the same limit the simulator names have.
        if (usable)
            list.push_back({cardName(cap).substr(0, DescriptionSize - 1), path, -1});
    }
}

struct SimLibrary {
    std::unique_ptr<TDriverLibrary> lib;
    VfwSimDescriptionFn description = nullptr;
    VfwSimConnectFn connect = nullptr;
    VfwSimGetFormatFn getFormat = nullptr;
    VfwSimSetFormatFn setFormat = nullptr;
    VfwSimGrabFn grab = nullptr;
    VfwSimDisconnectFn disconnect = nullptr;

    // A kiosk without the simulator simply has none of its drivers.
    bool Load() {
        // Once loaded, the library stays for the life of this SimLibrary, so repeated listing does
        // not reload it.
        if (lib)
            return true;
        try {
            // lib is stored only after all six entry points resolve. If loading or resolving fails
            // with EDriverError, the temporary library is released and Load returns false, so no
            // simulator drivers are listed.
            auto l = std::make_unique<TDriverLibrary>(VfwSimLibrary);
            description = l->ResolveAs<VfwSimDescriptionFn>("vfwsim_get_driver_description");
            connect = l->ResolveAs<VfwSimConnectFn>("vfwsim_driver_connect");
            getFormat = l->ResolveAs<VfwSimGetFormatFn>("vfwsim_get_video_format");
            setFormat = l->ResolveAs<VfwSimSetFormatFn>("vfwsim_set_video_format");
            grab = l->ResolveAs<VfwSimGrabFn>("vfwsim_grab_frame");
            disconnect = l->ResolveAs<VfwSimDisconnectFn>("vfwsim_driver_disconnect");
            lib = std::move(l);
            return true;
        } catch (const EDriverError&) {
            return false;
        }
    }
};

void addSimDrivers(SimLibrary& sim, std::vector<DriverEntry>& list) {
    if (!sim.Load())
        return;
    // Driver i is asked for until the simulator returns false; MaxSimDrivers caps the count.
    for (unsigned i = 0; i < MaxSimDrivers; ++i) {
        char name[DescriptionSize] = {};
        char version[DescriptionSize] = {};
        if (!sim.description(i, name, DescriptionSize, version, DescriptionSize))
            break;
        // Forces termination in case the simulator filled the whole buffer. The version text is
        // read but not kept.
        name[DescriptionSize - 1] = '\0';
        // simIndex is the simulator's number i, while the list position comes after all V4L2
        // nodes. For example, with two video nodes, simulator driver 0 has list index 2.
        list.push_back({name, "", static_cast<int>(i)});
    }
}

std::vector<DriverEntry> listDrivers(SimLibrary& sim) {
    std::vector<DriverEntry> list;
    addVideoDevices(list);
    // V4L2 nodes come first, so their indexes do not shift when the simulator library is absent.
    addSimDrivers(sim, list);
    return list;
}

// Pixel formats we can turn into a picture, best first.
constexpr std::uint32_t ReadablePixelFormats[] = {V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG,
                                                  V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_GREY};

bool readable(std::uint32_t f) {
    return std::find(std::begin(ReadablePixelFormats), std::end(ReadablePixelFormats), f) !=
           std::end(ReadablePixelFormats);
}

std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

bool convertFrame(const v4l2_pix_format& pix, const unsigned char* data, std::size_t len, QImage& out,
                  std::string& error) {
    const int w = static_cast<int>(pix.width), h = static_cast<int>(pix.height);
    // JPEG frames are decoded before the size checks because their byte count has no relation to
    // width times height.
    if (pix.pixelformat == V4L2_PIX_FMT_MJPEG || pix.pixelformat == V4L2_PIX_FMT_JPEG)
        return DecodeJpegData(std::string(reinterpret_cast<const char*>(data), len), out, error);
    if (w <= 0 || h <= 0) {
        error = "the device reports no frame size";
        return false;
    }
    // YUYV packs two pixels into four bytes that share one U and one V, so an odd width would
    // leave half a pair.
    if (pix.pixelformat == V4L2_PIX_FMT_YUYV && w % 2 != 0) {
        error = "odd frame width for YUYV";
        return false;
    }
    // Bytes per source pixel: 2 for YUYV, 1 for grey, and 3 for RGB24 and BGR24.
    const std::size_t bpp = pix.pixelformat == V4L2_PIX_FMT_YUYV   ? 2
                            : pix.pixelformat == V4L2_PIX_FMT_GREY ? 1
                                                                   : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * bpp;
    // A bytesperline below the packed row length, including 0, is treated as packed rows.
    const std::size_t stride = pix.bytesperline >= rowBytes ? pix.bytesperline : rowBytes;
    // The last row needs only its pixels, not the padding after them. For example, YUYV at 640 x
    // 480 with a stride of 1280 needs 1280 * 479 + 1280 = 614,400 bytes.
    if (len < stride * static_cast<std::size_t>(h - 1) + rowBytes) {
        error = "short frame (" + std::to_string(len) + " bytes)";
        return false;
    }
    // Every format is written out as 3 bytes per pixel, red first.
    QImage image(w, h, QImage::Format_RGB888);
    if (image.isNull()) {
        error = "no memory for the frame";
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = data + stride * static_cast<std::size_t>(y);
        unsigned char* dst = image.scanLine(y);
        switch (pix.pixelformat) {
        case V4L2_PIX_FMT_YUYV:
            for (int x = 0; x < w; x += 2) {
                // Subtracting 128 centres u and v on zero; both pixels of the pair use them.
                int y0 = src[0], u = src[1] - 128, y1 = src[2], v = src[3] - 128;
                for (int k = 0; k < 2; ++k) {
                    int yy = k == 0 ? y0 : y1;
                    unsigned char* p = dst + (x + k) * 3;
                    // Fixed-point conversion: each coefficient is scaled by 256, the >> 8 undoes
                    // that, and clampByte keeps the result in 0..255. For example, yy = 100 with u
                    // = v = 0 gives grey 100,100,100, and v = 127 gives red 100 + 178 = 278,
                    // clamped to 255.
                    p[0] = clampByte(yy + ((359 * v) >> 8));
                    p[1] = clampByte(yy - ((88 * u + 183 * v) >> 8));
                    p[2] = clampByte(yy + ((454 * u) >> 8));
                }
                src += 4;
            }
            break;
        case V4L2_PIX_FMT_RGB24:
            // RGB24 already has the output's byte order, so the row is copied unchanged.
            std::memcpy(dst, src, rowBytes);
            break;
        case V4L2_PIX_FMT_BGR24:
            for (int x = 0; x < w; ++x) {
                // BGR24 is turned into RGB by swapping the first and third byte of each pixel.
                dst[x * 3] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3];
            }
            break;
        case V4L2_PIX_FMT_GREY:
            for (int x = 0; x < w; ++x)
                dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = src[x];
            break;
        // Never reached for the formats in ReadablePixelFormats, since the JPEG ones return above.
        // Any other format fails on the first row without touching out.
        default:
            error = "unsupported pixel format";
            return false;
        }
    }
    // out is replaced only on success, so a failed conversion leaves the caller's image unchanged.
    out = std::move(image);
    return true;
}

// Waits until fd is readable or the deadline passes.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline, std::string& error) {
    pollfd p{fd, POLLIN, 0};
    // The lambda gives the milliseconds left to the deadline. Callers pass the same deadline on
    // every pass of their loops, so the whole grab, not each wait, is bounded by GrabWaitMs.
    const int r = BoundedIo::Poll(&p, 1, [deadline] { return BoundedIo::MsLeft(deadline); });
    if (r > 0)
        return true;
    // A zero result means the time ran out; GrabWaitMs / 1000 puts "5 s" in the message.
    error = r == 0 ? "no frame within " + std::to_string(GrabWaitMs / 1000) + " s"
                   : sysError("waiting for a frame");
    return false;
}

// The mapped buffers of one streaming grab; everything is undone when it goes.
struct Stream {
    // The session's descriptor, which the Stream does not close.
    int fd;
    // Address and length of each mapped buffer, in index order because buffers are queried from 0
    // upward; a dequeued buffer's index selects its entry.
    std::vector<std::pair<void*, std::size_t>> maps;
    // Set once REQBUFS succeeds, so the destructor releases the driver's buffers with a zero-count
    // request even when a later step fails.
    bool requested = false;
    bool on = false;

    explicit Stream(int fd) : fd(fd) {}
    ~Stream() {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Teardown order: streaming stops first, then the mappings are removed, then the buffers
        // are released.
        if (on)
            xioctl(fd, VIDIOC_STREAMOFF, &type);
        for (auto& m : maps)
            ::munmap(m.first, m.second);
        if (requested) {
            v4l2_requestbuffers req{};
            req.count = 0;
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            xioctl(fd, VIDIOC_REQBUFS, &req);
        }
    }
};

} // namespace

std::vector<std::string> GetCaptureDriverList() {
    // A fresh SimLibrary loads the simulator for this call only and releases it when the function
    // returns.
    SimLibrary sim;
    std::vector<std::string> names;
    for (auto& entry : listDrivers(sim))
        names.push_back(entry.name);
    return names;
}

struct TCaptureSession::Impl {
    // V4L2 device
    int fd = -1;
    std::string device;
    std::uint32_t caps = 0;
    v4l2_format fmt{};
    // True when fmt holds what the device last reported or accepted. GetFormat sets it even for an
    // unreadable pixel format, which ensureFormat then replaces.
    bool fmtKnown = false;
    // Simulated driver
    SimLibrary sim;
    // Handle from the simulator's connect. When it is non-null, every public method takes the
    // simulator path before the V4L2 one.
    void* simDriver = nullptr;

    bool ensureFormat(std::string& error);
    bool chooseFormat(std::uint32_t& pixelformat, std::string& error);
    bool readFrame(std::string& frame, std::string& error);
    bool streamFrame(std::string& frame, std::string& error);
};

TCaptureSession::TCaptureSession() : d(std::make_unique<Impl>()) {}

TCaptureSession::~TCaptureSession() {
    Disconnect();
}

bool TCaptureSession::Connected() const {
    return d->fd >= 0 || d->simDriver != nullptr;
}

bool TCaptureSession::Connect(int index, std::string& error) {
    // Drops any earlier connection first, so the session holds at most one driver.
    Disconnect();
    // The list is rebuilt here, so index refers to the drivers as they are now; a device added or
    // removed since GetCaptureDriverList can move the entries.
    std::vector<DriverEntry> list = listDrivers(d->sim);
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        error = "no capture driver at index " + std::to_string(index);
        return false;
    }
    const DriverEntry& entry = list[static_cast<std::size_t>(index)];
    if (entry.simIndex >= 0) {
        char reason[DescriptionSize] = {};
        // Uses the session's own SimLibrary, loaded by listDrivers just above, which stays loaded
        // while simDriver lives.
        d->simDriver = d->sim.connect(static_cast<unsigned>(entry.simIndex), reason, sizeof reason);
        if (!d->simDriver) {
            reason[sizeof reason - 1] = '\0';
            error = std::string("cannot connect ") + entry.name + ": " + reason;
            return false;
        }
        return true;
    }
    int fd = ::open(entry.device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = sysError("cannot open " + entry.device);
        return false;
    }
    v4l2_capability cap{};
    // The capability is checked again because the node may have changed since it was listed.
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 || !canCapture(cap)) {
        error = entry.device + " cannot capture";
        ::close(fd);
        return false;
    }
    d->fd = fd;
    d->device = entry.device;
    // GrabFrame reads V4L2_CAP_READWRITE from these capabilities to choose read() over streaming.
    d->caps = deviceCaps(cap);
    // The format is learnt later, by GetFormat, SetFormat or the first grab.
    d->fmtKnown = false;
    return true;
}

void TCaptureSession::Disconnect() {
    if (d->simDriver) {
        d->sim.disconnect(d->simDriver);
        d->simDriver = nullptr;
    }
    if (d->fd >= 0) {
        ::close(d->fd);
        d->fd = -1;
    }
    // A second call does nothing more, because each handle is cleared after it is released.
    d->fmtKnown = false;
}

bool TCaptureSession::GetFormat(int& width, int& height, std::string& error) {
    if (d->simDriver) {
        if (!d->sim.getFormat(d->simDriver, &width, &height)) {
            error = "the driver reports no frame size";
            return false;
        }
        return true;
    }
    if (d->fd < 0) {
        error = "no driver connected";
        return false;
    }
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(d->fd, VIDIOC_G_FMT, &f) != 0) {
        error = sysError("reading the video format");
        return false;
    }
    // Cached so that the next grab skips reading the format again when its pixel format is
    // readable.
    d->fmt = f;
    d->fmtKnown = true;
    width = static_cast<int>(f.fmt.pix.width);
    height = static_cast<int>(f.fmt.pix.height);
    return true;
}

bool TCaptureSession::Impl::chooseFormat(std::uint32_t& pixelformat, std::string& error) {
    std::vector<std::uint32_t> offered;
    // At most 64 formats are asked for; the enumeration ends at the first index the driver
    // rejects.
    for (std::uint32_t i = 0; i < 64; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        offered.push_back(desc.pixelformat);
    }
    // The preference order of ReadablePixelFormats decides, not the device's order. For example, a
    // device offering MJPEG and then YUYV gets YUYV.
    for (std::uint32_t f : ReadablePixelFormats) {
        if (std::find(offered.begin(), offered.end(), f) != offered.end()) {
            pixelformat = f;
            return true;
        }
    }
    error = device + " offers no pixel format that can be read";
    return false;
}

bool TCaptureSession::SetFormat(int width, int height, std::string& error) {
    if (d->simDriver) {
        if (!d->sim.setFormat(d->simDriver, width, height)) {
            error = "the driver keeps its own frame size";
            return false;
        }
        return true;
    }
    if (d->fd < 0) {
        error = "no driver connected";
        return false;
    }
    // Checked only for V4L2; the simulator receives any size and judges it itself.
    if (width <= 0 || height <= 0) {
        error = "no frame size asked for";
        return false;
    }
    std::uint32_t pixelformat = 0;
    if (!d->chooseFormat(pixelformat, error))
        return false;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<std::uint32_t>(width);
    f.fmt.pix.height = static_cast<std::uint32_t>(height);
    f.fmt.pix.pixelformat = pixelformat;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    // S_FMT may adjust width and height to what the device supports and writes the adjusted values
    // back into f, which is why f is cached rather than the size asked for.
    if (xioctl(d->fd, VIDIOC_S_FMT, &f) != 0) {
        error = sysError("setting the video format");
        // After a failed set the device's format is uncertain, so the next grab reads it again.
        d->fmtKnown = false;
        return false;
    }
    d->fmt = f;
    d->fmtKnown = true;
    return true;
}

// The format a grab reads: the one set, else the device's own when it is readable, else a readable
// one at the device's size.
bool TCaptureSession::Impl::ensureFormat(std::string& error) {
    if (fmtKnown && readable(fmt.fmt.pix.pixelformat))
        return true;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &f) != 0) {
        error = sysError("reading the video format");
        return false;
    }
    if (!readable(f.fmt.pix.pixelformat)) {
        std::uint32_t pixelformat = 0;
        if (!chooseFormat(pixelformat, error))
            return false;
        // Only the pixel format changes; width and height stay as the device reported them.
        f.fmt.pix.pixelformat = pixelformat;
        if (xioctl(fd, VIDIOC_S_FMT, &f) != 0) {
            error = sysError("setting the video format");
            return false;
        }
    }
    fmt = f;
    fmtKnown = true;
    return true;
}

bool TCaptureSession::Impl::readFrame(std::string& frame, std::string& error) {
    // When sizeimage is 0, width x height x 3 is used, the largest per-pixel size among the
    // uncompressed readable formats.
    std::size_t size = fmt.fmt.pix.sizeimage;
    if (size == 0)
        size = static_cast<std::size_t>(fmt.fmt.pix.width) * fmt.fmt.pix.height * 3;
    if (size == 0 || size > MaxFrameBytes) {
        error = "the device reports a frame of " + std::to_string(size) + " bytes";
        return false;
    }
    frame.assign(size, '\0');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GrabWaitMs);
    for (;;) {
        if (!waitReadable(fd, deadline, error))
            return false;
        ssize_t n = ::read(fd, frame.data(), frame.size());
        if (n > 0) {
            frame.resize(static_cast<std::size_t>(n));
            return true;
        }
        // EAGAIN on the non-blocking descriptor, EINTR and a zero-byte read all go back to waiting
        // until the deadline.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = sysError("reading a frame");
            return false;
        }
    }
}

bool TCaptureSession::Impl::streamFrame(std::string& frame, std::string& error) {
    // Declared first, so that on every return below its destructor undoes whatever setup
    // succeeded.
    Stream stream(fd);
    v4l2_requestbuffers req{};
    // The driver may grant a different count and writes it back into req.count, which the mapping
    // loop follows.
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0) {
        error = sysError("asking for frame buffers");
        return false;
    }
    stream.requested = true;
    if (req.count < 1) {
        error = "the device gave no frame buffers";
        return false;
    }
    for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) != 0) {
            error = sysError("querying a frame buffer");
            return false;
        }
        void* at = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (at == MAP_FAILED) {
            error = sysError("mapping a frame buffer");
            return false;
        }
        // Recorded before queueing, so a failed QBUF still gets the buffer unmapped.
        stream.maps.emplace_back(at, buf.length);
        if (xioctl(fd, VIDIOC_QBUF, &buf) != 0) {
            error = sysError("queueing a frame buffer");
            return false;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        error = sysError("starting the stream");
        return false;
    }
    stream.on = true;
    // The deadline starts after setup, so buffer allocation does not use up the wait for a frame.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GrabWaitMs);
    for (;;) {
        if (!waitReadable(fd, deadline, error))
            return false;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buf) != 0) {
            // With the non-blocking descriptor, no filled buffer may be ready yet; the loop waits
            // again under the same deadline.
            if (errno == EAGAIN)
                continue;
            error = sysError("taking a frame");
            return false;
        }
        // The index comes from the driver and selects a mapping, so it is checked against the
        // mappings made.
        if (buf.index >= stream.maps.size()) {
            error = "the device returned an unknown buffer";
            return false;
        }
        // A damaged frame is given back and the next one awaited.
        if ((buf.flags & V4L2_BUF_FLAG_ERROR) || buf.bytesused == 0) {
            xioctl(fd, VIDIOC_QBUF, &buf);
            continue;
        }
        // bytesused is capped at the mapping's length, so the copy stays within the mapped buffer.
        std::size_t used = std::min<std::size_t>(buf.bytesused, stream.maps[buf.index].second);
        // Copied while the mapping still exists; the Stream destructor unmaps it when the function
        // returns.
        frame.assign(static_cast<const char*>(stream.maps[buf.index].first), used);
        return true;
    }
}

bool TCaptureSession::GrabFrame(QImage& out, std::string& error) {
    if (d->simDriver) {
        int w = 0, h = 0;
        // The size is asked on every grab, so a size set through SetFormat applies from the next
        // frame.
        if (!d->sim.getFormat(d->simDriver, &w, &h) || w <= 0 || h <= 0) {
            error = "the driver reports no frame size";
            return false;
        }
        const std::size_t row = static_cast<std::size_t>(w) * 3;
        // The simulator fills packed RGB rows with no padding; for example, 641 x 480 needs 1923 *
        // 480 = 923,040 bytes.
        std::vector<unsigned char> rgb(row * static_cast<std::size_t>(h));
        char reason[DescriptionSize] = {};
        if (!d->sim.grab(d->simDriver, rgb.data(), rgb.size(), reason, sizeof reason)) {
            reason[sizeof reason - 1] = '\0';
            error = reason;
            return false;
        }
        QImage image(w, h, QImage::Format_RGB888);
        if (image.isNull()) {
            error = "no memory for the frame";
            return false;
        }
        // Copied row by row because QImage pads each scan line to a multiple of 4 bytes: a
        // 641-pixel row is 1923 bytes of data in a 1924-byte line.
        for (int y = 0; y < h; ++y)
            std::memcpy(image.scanLine(y), rgb.data() + row * static_cast<std::size_t>(y), row);
        out = std::move(image);
        return true;
    }
    if (d->fd < 0) {
        error = "no driver connected";
        return false;
    }
    if (!d->ensureFormat(error))
        return false;
    std::string frame;
    // Nodes that offer read() are read directly; the others go through a one-frame mmap stream
    // that is set up and torn down on each grab.
    bool got = (d->caps & V4L2_CAP_READWRITE) ? d->readFrame(frame, error) : d->streamFrame(frame, error);
    if (!got)
        return false;
    // d->fmt is the format ensureFormat settled, and its pixel format tells convertFrame how to
    // decode the bytes.
    return convertFrame(d->fmt.fmt.pix, reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
                        out, error);
}
