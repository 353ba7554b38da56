#pragma once
// What the API's two sources (NMOSApi.cpp, NMOSApiActivation.cpp) share and no other file
// includes: the allocator ids of the documents a request makes.

namespace device {
namespace NMOS {
namespace api_detail {

// Allocator ids of the documents a request makes.
const int answer_allocator_id = 0x800008;
const int put_body_allocator_id = 0x800001;
const int receiver_patch_allocator_id = 0x800002;  // also every bulk body
const int sender_patch_allocator_id = 0x800003;

}  // namespace api_detail
}  // namespace NMOS
}  // namespace device
