#pragma once
// libvips, started once for the whole process by every module that decodes or encodes images.
//
// Its run-time code generator (liborc) is kept off. It would put each batch of generated code in
// a sparse file it makes in the runtime, home or temporary folder and maps shared, so that the
// first write to each page takes a page of that folder's volume. When that volume is full (it is
// often the volume of the data folder) the write cannot fail as a write() would: the kernel ends
// the process with SIGBUS, in the middle of a drop. The plain loops need no such file.

namespace tovrane::shared {

// Starts libvips once; later calls return at once. Throws std::runtime_error when it cannot start.
void start_vips();

}  // namespace tovrane::shared
