// What one peer may make a service hold. A service is a root process that any local user can
// connect to, so everything a peer can make it keep is bounded here, once, for every service on
// this transport (the broker's C interface and the object protocols alike):
//
//   connections   accepted connections per uid, per pid and in all; one over a cap is refused
//                 (its client sees the invalid event) and never reaches the service
//   received      bytes of messages still arriving plus messages received and not yet handled,
//                 per peer, per uid and for all peers of the listener (root's peers only per
//                 peer: the rest is kept for them); a peer that goes over is dropped
//   arrival       a message still arriving after this long drops its peer, so a slow partial
//                 message does not hold its room for ever
//   pending       messages received and not yet handled (a request: not yet answered); at the
//                 cap the connection stops reading until the service catches up
//   outgoing      messages waiting for a peer that does not read; over the cap it is dropped
//
// Sends never wait for a peer: a message goes to the connection's outgoing queue and the
// transport's one reactor thread writes it as the peer makes room.
#pragma once

#include <chrono>
#include <cstddef>

namespace nv::xpc {

struct PeerLimits {
  // These defaults are for a service that sets nothing: messages of a control protocol (up to
  // 1 MiB), and shares small enough that no one user, however many connections it opens, can
  // hold a listener's budget (a user holds at most 1/16 of it, root is never refused for it).
  // A service with larger messages says so; one with smaller ones should too.
  //
  // Largest message a peer may send (the wire's own limit is 64 MiB).
  size_t maxMessageBytes = size_t(1) << 20;
  // Received bytes held for one peer; at least maxMessageBytes to let its largest message in.
  size_t maxBufferedBytesPerPeer = size_t(2) << 20;
  // Received bytes held for all peers of one uid.
  size_t maxBufferedBytesPerUid = size_t(4) << 20;
  // Received bytes held for all peers of one listener other than root's.
  size_t maxBufferedBytesTotal = size_t(64) << 20;
  // How long a message may take to arrive once its first packet came.
  std::chrono::milliseconds maxArrivalTime{10000};
  // Messages received from one peer and not yet handled or answered.
  size_t maxPendingPerPeer = 32;
  // Messages and bytes queued for one peer beyond what its socket holds (a queue holding only
  // one message is never over, however large that message).
  size_t maxOutgoingMessages = 256;
  size_t maxOutgoingBytes = size_t(16) << 20;
  // Accepted connections. With the usual 1,024 open files these leave room for every other
  // user's peers (the console user's daemon, the audio server's account) when one user takes all
  // it may.
  size_t maxConnectionsPerUid = 64;
  size_t maxConnectionsPerPid = 16;
  size_t maxConnections = 512;

  // What a process's own client connections take from the services it chose to reach (replies
  // of any size the wire carries).
  static PeerLimits forClients();
  // For services whose requests and replies are a few KiB (the authorization and permission
  // services): 16 KiB a message, shares to match, a short arrival deadline.
  static PeerLimits forSmallRequests();
};


}  // namespace nv::xpc
