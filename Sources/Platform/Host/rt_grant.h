// Letting a process that gives up root keep the right to real-time priority for its audio
// threads. The original platform lets any process ask for a time-constraint policy; this host
// lets an ordinary account use SCHED_FIFO only up to its RLIMIT_RTPRIO, which only root may raise.
// Where even root may not raise it (a container without CAP_SYS_RESOURCE), the process keeps
// CAP_SYS_NICE alone across the change of user instead.
//
//   nv_rt_grant_before_drop(50);   // as root
//   setgroups(...); setgid(...); setuid(...);
//   nv_rt_grant_after_drop();      // then exec or carry on
//
// Both make raw system calls only, so a forked child may call them before exec. Failures leave
// the process at normal priority; its real-time threads then find the policy refused and report
// it.
#pragma once

// Raises RLIMIT_RTPRIO to `priority` (1-99). When that is refused, arranges for the capabilities
// to survive the coming setuid. true when the limit was raised.
bool nv_rt_grant_before_drop(int priority);

// After setuid: when the limit could not be raised, keeps CAP_SYS_NICE (and nothing else)
// effective and ambient, so it also survives exec. Nothing when the limit was raised.
void nv_rt_grant_after_drop();
