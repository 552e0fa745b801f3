#pragma once
// A logger with a row of its own, as a window gives each logger one: its
// reports reach `owner` as WM_PORT_STATUS and WM_PORT_DATA for row `index`.
// The row is the first base, so it outlives the logger's stop.

#include <memory>
#include <string>

#include "port_logger.h"
#include "port_owner.h"

namespace tarnwell::test {

struct ObservedLogger : PostingObserver, PortLogger {
    ObservedLogger(std::string portName, bool shown, PortOwner& owner, int32_t index)
        : PostingObserver(owner, index, shown),
          PortLogger(std::move(portName), static_cast<PostingObserver&>(*this)) {}
    ObservedLogger(std::string portName, bool shown, PortOwner& owner, int32_t index,
                   std::unique_ptr<SerialDevice> device)
        : PostingObserver(owner, index, shown),
          PortLogger(std::move(portName), static_cast<PostingObserver&>(*this), std::move(device)) {
    }
    // The worker calls the logger's hooks through its vtable: it must be gone
    // before this destructor's end hands the object back to PortLogger's.
    ~ObservedLogger() override {
        if (IsOpen() || HasWorker()) Stop();
    }
};

}  // namespace tarnwell::test
