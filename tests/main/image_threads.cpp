// Compiled into every test program. Tests fork children that stand for other processes (a
// second writer, a killed worker). A fork while another thread holds a lock of the allocator
// leaves the child hanging in its first allocation: the sanitizers' allocator takes no locks
// around fork here. The only threads a test program keeps between cases are OpenCV's worker
// pool, which is made on its first parallel loop, so the programs run OpenCV's loops on the
// calling thread and never make that pool.
#include <opencv2/core.hpp>

namespace {

const bool g_image_work_on_calling_thread = [] {
  cv::setNumThreads(1);
  return true;
}();

}  // namespace
