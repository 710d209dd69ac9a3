// first_paint X Y PROGRAM [ARG...]: starts PROGRAM and prints the milliseconds from its start
// until the screen's pixel (X, Y) turns black (the island's pill), then ends the program and
// waits until it and its child processes are gone. The pixel is read from the root window
// every 2 ms (with a compositor running, the root holds what is on screen). Exits 1 when the
// pixel is black before the start or stays unpainted for 30 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool black_at(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return (pixel & 0xffffff) == 0;
}

// The process and everything below it, read from /proc.
std::vector<pid_t> family(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string tasks = "/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children";
    std::ifstream in(tasks);
    pid_t child;
    while (in >> child) all.push_back(child);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: first_paint X Y PROGRAM [ARG...]\n");
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_paint: no display\n");
    return 1;
  }
  if (black_at(display, x, y)) {
    std::fprintf(stderr, "first_paint: the pixel is black before the start\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  bool painted = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (black_at(display, x, y)) {
      painted = true;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto processes = family(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100; ++i) {  // the WebKit processes end once their parent has
    bool left = false;
    for (pid_t p : processes) left = left || (p != pid && kill(p, 0) == 0);
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t p : processes)
    if (p != pid) kill(p, SIGKILL);
  XCloseDisplay(display);
  if (!painted) {
    std::fprintf(stderr, "first_paint: nothing painted at (%d, %d)\n", x, y);
    return 1;
  }
  std::printf("%.0f\n", ms);
  return 0;
}
