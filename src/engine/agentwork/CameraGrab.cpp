/*
 * Grabs a single frame for the frame camera. It finds the camera, connects a capture session to
 * its index, asks for 640x480, grabs a frame, stores it as the camera's image and sends it. A
 * failure to find, connect, grab or store is traced and answered with the camera's error reply,
 * while a failed format query or change is only traced. Any other std::exception is traced with no
 * reply.
 */
#include "engine/agentwork/CameraGrab.h"

#include "devices/DeviceRoles.h"
#include "devices/vfwutils.h"
#include "support/JpegImage.h"
#include "support/TraceStuff.h"

#include <QImage>
#include <exception>
#include <string>

void CameraGrab(const THostConnectionPtr& Connection, TFrameCamera& camera) {
    try {
        TraceDev("Capturing VFW device.");
        // The camera may have been plugged in late or moved to another index since the last grab.
        if (!camera.FindCamera()) {
            TraceDev("No camera named " + camera.CameraName() + " was found.");
            camera.SendError(Connection);
            return;
        }
        TraceDev("Creating capture session.");
        TCaptureSession session;
        std::string error;
        TraceDev("Connecting Driver.");
        if (!session.Connect(camera.CaptureIndex(), error)) {
            TraceDev("Could not connect driver: " + error);
            camera.SendError(Connection);
            return;
        }
        // A driver that keeps a size of its own still gives a frame, at that size.
        TraceDev("Getting format.");
        int width = 0, height = 0;
        if (!session.GetFormat(width, height, error))
            TraceDev("Could not get format: " + error);
        TraceDev("Setting format.");
        if (!session.SetFormat(640, 480, error))
            TraceDev("Could not set format: " + error);
        TraceDev("Grabbing frame.");
        QImage frame;
        if (!session.GrabFrame(frame, error)) {
            TraceDev("Could not grab frame: " + error);
            camera.SendError(Connection);
            return;
        }
        TraceDev("Saving frame.");
        try {
            camera.StoreFrame(frame);
        } catch (const EJpegError& e) {
            TraceDev(std::string("Could not save frame: ") + e.what());
            camera.SendError(Connection);
            return;
        }
        TraceDev("Frame saved.");
        camera.SendImage(Connection);
        session.Disconnect();
    } catch (const std::exception& e) {
        TraceDev(std::string("Error in VFW capture: ") + e.what());
    }
}
