// The bx_tarvik_scope_ entry points. Each looks the planner's scope state up
// in the registry and holds it for the call, so a call racing with the
// controller's destruction sees a state marked not alive instead of freed
// memory. None waits for the stream worker; only the variable read talks to
// the card, on a socket of its own.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bx_driver.h"
#include "service/scope_shared.h"
#include "service/variable_poller.h"

namespace {

using bxtarvik::findScopeShared;
using bxtarvik::kScopeChannels;
using bxtarvik::ScopeShared;

// Runs body and returns its code, or failure if it throws. The callers that report a result pass
// -1, the same code as for a planner without scope state.
template <typename F>
int guarded(F&& body, int failure) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Cuts the text to the buffer and always terminates it: with textLength 4, "offline" arrives as
// "off". A null or empty buffer is skipped, so the text is optional for callers.
void putText(char* text, int textLength, const std::string& value) {
  if (text == nullptr || textLength < 1) return;
  std::snprintf(text, static_cast<size_t>(textLength), "%s", value.c_str());
}

// Saturates where a plain cast would turn a large counter negative: 3000000000 becomes 2147483647.
int i32(uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, INT32_MAX)); }

}  // namespace

extern "C" {

BX_DRIVER_API int bx_tarvik_scope_abi_version(void) { return bxtarvik::kScopeAbiVersion; }

// Stores the wanted motors and keep-alive before the stream mask, so the settings are in place
// when the mask asks for streams. It returns without waiting for them to run;
// bx_tarvik_scope_status shows what is running.
BX_DRIVER_API int bx_tarvik_scope_request(BxTP* planner, const ScopeRequest* request) {
  return guarded(
      [&] {
        if (request == nullptr) return -3;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        if (!shared->alive) return -2;
        shared->stream1Motor[0] = request->stream1Param[0];
        shared->stream1Motor[1] = request->stream1Param[1];
        shared->stream2Motor = request->stream2Param;
        shared->keepAliveMs = request->keepAliveMs > 0 ? request->keepAliveMs : 2000;
        // Only the two low bits count, so a mask of 7 is stored as 3.
        shared->requestedStreams = request->streams & 3u;
        shared->renewDeadline(shared->nowMs());
        return 0;
      },
      -1);
}

// Clears the mask as well as the deadline. With the mask at 0, a later bx_tarvik_scope_read no
// longer renews the deadline, so draining the leftover samples does not bring the streams back.
BX_DRIVER_API void bx_tarvik_scope_release(BxTP* planner) {
  guarded(
      [&] {
        if (const auto shared = findScopeShared(planner)) {
          shared->requestedStreams = 0;
          shared->deadline = 0;
        }
        return 0;
      },
      0);
}

BX_DRIVER_API int bx_tarvik_scope_status(BxTP* planner, ScopeStatus* out) {
  return guarded(
      [&] {
        if (out == nullptr) return -3;
        // Zeroed and versioned before the lookup, so out is filled in even when the call returns
        // -1.
        std::memset(out, 0, sizeof *out);
        out->version = bxtarvik::kScopeAbiVersion;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        const bool alive = shared->alive;
        out->online = alive ? static_cast<int>(shared->online.load()) : 0;
        out->streamsRunning = alive ? static_cast<int>(shared->streamsOn.load()) : 0;
        out->reserved = static_cast<int>(shared->reserved);
        out->motorCount = i32(shared->motorCount);
        out->streamsRunning2 = out->streamsRunning;
        out->stream1Param[0] = shared->runningMotors[0];
        out->stream1Param[1] = shared->runningMotors[1];
        out->stream2Param = shared->runningMotors[2];
        for (int i = 0; i < 2; ++i) {
          out->packets[i] = i32(shared->packets[i]);
          out->samples[i] = i32(shared->samples[i]);
          out->lost[i] = shared->streams[i].dropped();
          out->gaps[i] = i32(shared->gaps[i]);
        }
        // A controller that is gone shows as -2 in this field while the call itself returns 0, and
        // the counters above remain readable.
        out->alive = alive ? static_cast<int>(shared->reserved2) : -2;
        return 0;
      },
      -1);
}

// Streams are numbered from 1 for the caller and from 0 in the array. Reading doubles as the
// keep-alive, but only while streams are requested. Samples still buffered can be taken after the
// controller is no longer alive.
BX_DRIVER_API int bx_tarvik_scope_read(BxTP* planner, int stream, ScopeStreamSample* out, int count) {
  return guarded(
      [&] {
        if (out == nullptr || count < 1) return -3;
        if (stream != 1 && stream != 2) return -4;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        if (shared->alive && shared->requestedStreams.load() != 0) shared->renewDeadline(shared->nowMs());
        return shared->streams[stream - 1].take(out, count);
      },
      -1);
}

// Unlike the stream and channel reads, this does not renew the deadline, so polling events alone
// keeps nothing running.
BX_DRIVER_API int bx_tarvik_scope_read_events(BxTP* planner, ScopeEvent* out, int count) {
  return guarded(
      [&] {
        if (out == nullptr || count < 1) return -3;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        return shared->readEvents(out, count);
      },
      -1);
}

// Replaces the whole channel set; a count of 0 clears it. The kinds are all checked before
// anything is touched, so a refused set leaves the old one intact.
BX_DRIVER_API int bx_tarvik_scope_channels_set(BxTP* planner, const ScopeChannelDescriptor* items,
                                               int count) {
  return guarded(
      [&] {
        if (count < 0 || count > kScopeChannels || (items == nullptr && count > 0)) return -3;
        for (int i = 0; i < count; ++i)
          if (items[i].kind < 1 || items[i].kind > 4) return -3;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        {
          std::lock_guard<std::mutex> guard(shared->lock);
          for (int k = 0; k < kScopeChannels; ++k) {
            ScopeChannelDescriptor& d = shared->descriptors[k];
            if (k < count) {
              d = items[k];
            } else {
              std::memset(&d, 0, sizeof d);
            }
            // The caller's name may fill the whole array, so the last byte is forced to zero.
            d.name[sizeof d.name - 1] = '\0';
            std::memset(shared->channelTexts[k], 0, sizeof shared->channelTexts[k]);
            shared->channels[k].resetState();
            shared->channels[k].ring.discardUnread();
          }
          shared->channelCount = count;
        }
        // Marks a new channel set. Samples still tagged with the old number are filtered out in
        // bx_tarvik_scope_channel_read.
        shared->generation.fetch_add(1);
        if (count > 0) shared->renewDeadline(shared->nowMs());
        return 0;
      },
      -1);
}

BX_DRIVER_API int bx_tarvik_scope_channel_status(BxTP* planner, int channel, ScopeChannelStatus* out) {
  return guarded(
      [&] {
        if (out == nullptr || channel < 0 || channel >= kScopeChannels) return -3;
        std::memset(out, 0, sizeof *out);
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        const bxtarvik::ChannelRing& ring = shared->channels[channel];
        out->valid = ring.valid;
        out->lastError = ring.lastError;
        out->reads = ring.reads;
        out->errors = ring.errors;
        out->rate = ring.rate;
        out->lastValue = ring.lastValue;
        // The text is a plain character array that bx_tarvik_scope_channels_set clears under this
        // lock, so it is copied under the lock too.
        std::lock_guard<std::mutex> guard(shared->lock);
        std::memcpy(out->text, shared->channelTexts[channel], sizeof out->text);
        out->text[sizeof out->text - 1] = '\0';
        return 0;
      },
      -1);
}

BX_DRIVER_API int bx_tarvik_scope_channel_read(BxTP* planner, int channel, ScopeChannelSample* out,
                                               int count) {
  return guarded(
      [&] {
        if (out == nullptr || count < 1 || channel < 0 || channel >= kScopeChannels) return -3;
        const auto shared = findScopeShared(planner);
        if (!shared) return -1;
        if (shared->alive) shared->renewDeadline(shared->nowMs());
        // Cut to 16 bits to match the comparison with the samples' tag: a full counter of 65537
        // has to compare as 1.
        const auto generation = static_cast<uint16_t>(shared->generation.load());
        const int n = shared->channels[channel].ring.take(out, count);
        // Samples of an earlier channel set never come back.
        int kept = 0;
        for (int i = 0; i < n; ++i)
          if (out[i].generation == generation) out[kept++] = out[i];
        // The kept samples are packed at the front: five taken with two old ones return 3, and the
        // entries after them are leftovers. A result of 0 therefore does not prove that the ring
        // was empty.
        return kept;
      },
      -1);
}

// Reads one card variable and blocks the calling thread meanwhile. For codes -1 (no controller),
// -5 and -6, text receives the reason; on success it is emptied. A null value pointer or an
// exception leaves text untouched.
BX_DRIVER_API int bx_tarvik_scope_var_read(BxTP* planner, uint32_t address, int type, int index,
                                           double* value, char* text, int textLength) {
  return guarded(
      [&] {
        if (value == nullptr) return -3;
        const auto shared = findScopeShared(planner);
        if (!shared) {
          putText(text, textLength, "no controller");
          return -1;
        }
        // Online first: the worker publishes the address before the flag.
        if (!shared->alive || shared->online.load() == 0) {
          putText(text, textLength, "the controller is offline");
          return -5;
        }
        std::string cardAddress;
        uint16_t cardPort = 0;
        {
          // The address is copied out so that the lock is free again before the card is contacted;
          // holding it during the read would stall the other users of the lock.
          std::lock_guard<std::mutex> guard(shared->lock);
          cardAddress = shared->cardAddress;
          cardPort = shared->cardPort;
        }
        std::string why;
        if (!bxtarvik::readControllerVariable(cardAddress, cardPort, address, static_cast<uint32_t>(type),
                                              index, value, &why, 100, shared->clock)) {
          putText(text, textLength, why);
          return -6;
        }
        putText(text, textLength, "");
        return 0;
      },
      -1);
}

}  // extern "C"
