/* A serial application in plain C for the libkolvane-tty tests, driven line
 * by line on stdin like serial_peer.py (one reply line per command):
 *
 *   open PATH BAUD BYTESIZE PARITY STOPBITS  -> ok | error ERRNO
 *   lines                                   -> cts=N dsr=N ri=N cd=N dtr=N rts=N | error ERRNO
 *   set dtr|rts 0|1                         -> ok | error ERRNO
 *   miwait                                  -> started (a thread waits in TIOCMIWAIT for CTS)
 *   miwait?                                 -> waiting | woke | error ERRNO
 *   icount                                  -> cts=N dsr=N rng=N dcd=N | error ERRNO
 *   break                                   -> ok | error ERRNO (tcsendbreak)
 *   close                                   -> ok
 *
 * Built twice: dynamically (for the preload library) and statically (which
 * the library cannot reach). */
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int fd = -1;
static pthread_t waiter;
static atomic_int wait_state; /* 0 none, 1 waiting, 2 woke, <0 -errno */
static atomic_int waiter_tid;
static int waiter_started;

static speed_t speed_code(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
  }
}

static void reply_errno(int e) { printf("error %d\n", e); }

static void* wait_cts(void* unused) {
  (void)unused;
  atomic_store(&waiter_tid, (int)syscall(SYS_gettid));
  int r = ioctl(fd, TIOCMIWAIT, TIOCM_CTS);
  atomic_store(&wait_state, r == 0 ? 2 : -errno);
  return NULL;
}

/* True once the waiter thread blocks inside a system call other than the
 * start-up ones (its request is then with the driver, or failed). */
static int waiter_blocked(void) {
  char path[64], buf[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", atomic_load(&waiter_tid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  int n = fscanf(f, "%63s", buf);
  fclose(f);
  return n == 1 && (strcmp(buf, "45") == 0 || strcmp(buf, "47") == 0 || strcmp(buf, "16") == 0);
}

static void cmd_open(const char* path, int baud, int bits, char parity, int stop) {
  fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    reply_errno(errno);
    return;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    reply_errno(errno);
    return;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | (bits == 5 ? CS5 : bits == 6 ? CS6 : bits == 7 ? CS7 : CS8);
  if (parity == 'E') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARENB | PARODD;
  if (stop == 2) t.c_cflag |= CSTOPB;
  cfsetispeed(&t, speed_code(baud));
  cfsetospeed(&t, speed_code(baud));
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    reply_errno(errno);
    return;
  }
  printf("ok\n");
}

int main(void) {
  char line[512];
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin)) {
    char a[256] = "", b[64] = "";
    int n1 = 0, n2 = 0, n3 = 0;
    char parity = 'N';
    if (sscanf(line, "open %255s %d %d %c %d", a, &n1, &n2, &parity, &n3) == 5) {
      cmd_open(a, n1, n2, parity, n3);
    } else if (strncmp(line, "lines", 5) == 0) {
      int m = 0;
      if (ioctl(fd, TIOCMGET, &m) != 0) reply_errno(errno);
      else
        printf("cts=%d dsr=%d ri=%d cd=%d dtr=%d rts=%d\n", !!(m & TIOCM_CTS), !!(m & TIOCM_DSR),
               !!(m & TIOCM_RNG), !!(m & TIOCM_CAR), !!(m & TIOCM_DTR), !!(m & TIOCM_RTS));
    } else if (sscanf(line, "set %63s %d", b, &n1) == 2) {
      int bit = strcmp(b, "dtr") == 0 ? TIOCM_DTR : TIOCM_RTS;
      if (ioctl(fd, n1 ? TIOCMBIS : TIOCMBIC, &bit) != 0) reply_errno(errno);
      else printf("ok\n");
    } else if (strncmp(line, "miwait?", 7) == 0) {
      int s = atomic_load(&wait_state);
      if (s == 1) printf("waiting\n");
      else if (s == 2) printf("woke\n");
      else reply_errno(-s);
    } else if (strncmp(line, "miwait", 6) == 0) {
      if (waiter_started) {
        if (atomic_load(&wait_state) == 1) {
          printf("error a wait is pending\n");
          fflush(stdout);
          continue;
        }
        pthread_join(waiter, NULL);
        waiter_started = 0;
      }
      atomic_store(&wait_state, 1);
      atomic_store(&waiter_tid, 0);
      pthread_create(&waiter, NULL, wait_cts, NULL);
      waiter_started = 1;
      for (int i = 0; i < 500 && (atomic_load(&waiter_tid) == 0 || !waiter_blocked()) &&
                      atomic_load(&wait_state) == 1; ++i) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
      }
      printf("started\n");
    } else if (strncmp(line, "icount", 6) == 0) {
      struct serial_icounter_struct ic;
      memset(&ic, 0, sizeof ic);
      if (ioctl(fd, TIOCGICOUNT, &ic) != 0) reply_errno(errno);
      else printf("cts=%d dsr=%d rng=%d dcd=%d\n", ic.cts, ic.dsr, ic.rng, ic.dcd);
    } else if (strncmp(line, "break", 5) == 0) {
      if (tcsendbreak(fd, 0) != 0) reply_errno(errno);
      else printf("ok\n");
    } else if (strncmp(line, "close", 5) == 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      printf("ok\n");
    } else {
      printf("error unknown command\n");
    }
  }
  if (waiter_started && atomic_load(&wait_state) != 1) pthread_join(waiter, NULL);
  return 0; /* a waiter still blocked ends with the process */
}
