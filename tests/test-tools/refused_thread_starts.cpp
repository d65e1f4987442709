/*
 * Makes thread starts fail through seccomp filters, either with a fixed error or by asking a
 * supervisor. In the second way a forked child installs the filter, gets a listener descriptor
 * from the kernel and passes it over a socket; the parent receives it and answers the requests in
 * a loop. The child's clone call stays blocked until its answer, so the parent must take the
 * descriptor and run the loop for the child to go on.
 */
#include "test-tools/refused_thread_starts.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace orvane::test {
namespace {

// clone and clone3 on x86-64 get `action`; everything else runs.
bool installThreadStartFilter(unsigned action, unsigned flags, int* listener) {
  // The two numbers of a jump count the instructions skipped on a match and on no match: a match
  // on __NR_clone skips 2 and lands on the last line, action. The architecture is tested first
  // because the same system call number can mean another call on another one.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, action),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this flag the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (result < 0) return false;
  if (listener) *listener = static_cast<int>(result);
  return true;
}

}  // namespace

bool refuseThreadStartsOnThisThread() {
  return installThreadStartFilter(SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA), 0, nullptr);
}

bool handThreadStartsToSupervisor(int socket) {
  int listener = -1;
  if (!installThreadStartFilter(SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener)) return false;
  char byte = 0;
  // A stream socket carries a descriptor only along with real data, hence the one byte; the
  // receiver checks for the same length.
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
  const bool sent = ::sendmsg(socket, &message, 0) == 1;
  ::close(listener);
  return sent;
}

int receiveThreadStartListener(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
  return listener;
}

void superviseThreadStarts(int listener, const RefuseThreadStart& refuse, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if ((p.revents & POLLIN) == 0) break;  // no process left under the filter
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;  // the asker went meanwhile
      break;
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    // A clone that makes no thread (the leak checker's tracer at the
    // program's end, a fork) is not a thread start: it goes through.
    const bool makesThread = request.data.nr != __NR_clone || (request.data.args[0] & CLONE_THREAD) != 0;
    if (makesThread && refuse && refuse()) {
      response.error = -EAGAIN;
    } else {
      // The kernel takes this flag only with error and val at zero, as response{} left them.
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  ::close(listener);
}

}  // namespace orvane::test
