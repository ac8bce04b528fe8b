#pragma once
// The frame camera's grab: one frame from the capture driver for each input of its port.
#include "support/HostConnection.h"

class TFrameCamera;

// Grabs one frame and answers Connection (a place taken in its replies) with the image reply, or with
// the not-found reply when no frame can be had. Runs on the event thread.
void CameraGrab(const THostConnectionPtr& Connection, TFrameCamera& Camera);
