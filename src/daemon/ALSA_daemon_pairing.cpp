// Pairing with the DAC, the watchdog and the player's requests.
#include "daemon/ALSA_daemon.h"

// ---------------------------------------------------------------------------------------
// Volume listener: the pairing code gives these their actions.

void ALSA_daemon::KORVAVolumeControlListenerImpl::SelectedGainChanged(int) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::SelectedMuteChanged(bool) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::MainGainChanged(int) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::MainMuteChanged(bool) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::HeadphoneGainChanged(int) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::HeadphoneMuteChanged(bool) {}
void ALSA_daemon::KORVAVolumeControlListenerImpl::VolumeControlChanged(bool) {}

// ---------------------------------------------------------------------------------------
// Not built yet: the pairing code fills these.

void ALSA_daemon::resolved(int, const char*, const char*, const char*, const char*, unsigned short,
                           const std::vector<std::string>&) {}
void ALSA_daemon::removed(int, const char*, const char*) {}
void ALSA_daemon::vdc_source_rtsp_client_Added(unsigned, unsigned short) {}
void ALSA_daemon::vdc_source_rtsp_client_Removed(unsigned, unsigned short) {}
int ALSA_daemon::IPC_IOCTL_Callback(void* context, unsigned msgId, const void* in, unsigned in_size, void* out,
                                    unsigned* out_size) {
    if (context == nullptr) return -4;
    return static_cast<ALSA_daemon*>(context)->player_Callback(msgId, in, in_size, out, out_size);
}
int ALSA_daemon::player_Callback(unsigned, const void*, unsigned, void*, unsigned* out_size) {
    if (out_size != nullptr) *out_size = 0;
    return -1;
}
std::shared_ptr<CKORVADeviceClient> ALSA_daemon::create_my_KORVADeviceClient(std::string, int) { return nullptr; }
void ALSA_daemon::destroy_my_KORVADeviceClient() {}
void ALSA_daemon::ConnectionLost() {}
void ALSA_daemon::MainSourceNameChanged(const std::string&) {}
bool ALSA_daemon::start_watchdog(int&) { return true; }
void ALSA_daemon::stop_watchdog() {}
int ALSA_daemon::open_player_ipc() { return 0; }
void ALSA_daemon::close_player_ipc() {}
void ALSA_daemon::watch_dog_thread() {}
