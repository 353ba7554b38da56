#pragma once
// The daemon's control client for one paired DAC: turns the DAC's mirrored model into
// gains, mutes, the selected output, the source feeding each output and the player
// display, and sends changes of those back as configuration messages.
//
// Threads: reports arrive on the mirror's listener thread (or the thread processing an
// answer) and signals are emitted there; setters and lookups run on their callers'
// threads. Cached values are atomic each; they carry no order among each other. Never
// stop or release a client from a slot of its signalConnectionLost (its listener thread).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/signals2/signal.hpp>

#include "daemon/ravenna_device_client.h"

class CKORVADeviceClient {
public:
    enum EKORVALogoType : std::int32_t {};

    CKORVADeviceClient(const std::string& host, const std::string& port);
    ~CKORVADeviceClient();
    CKORVADeviceClient(const CKORVADeviceClient&) = delete;
    CKORVADeviceClient& operator=(const CKORVADeviceClient&) = delete;

    bool Start();
    void Stop();

    std::int32_t GetMainGain() const;
    std::int32_t GetHeadphoneGain() const;
    bool GetMainMute() const;
    bool GetHeadphoneMute() const;
    bool IsHeadphoneSelected() const;

    void slotSetMainGain(std::int32_t gain);
    void slotSetHeadphoneGain(std::int32_t gain);
    void slotSetMainMute(bool mute);
    void slotSetHeadphoneMute(bool mute);
    void slotSetZUDURUvarod_Text(const std::string& text);
    void slotSetZUDURUvarod_TextColor(std::uint32_t colour);
    void slotSetZUDURUvarod_LogoType(EKORVALogoType type);
    void slotSetZUDURUvarod_LogoBlink(bool blink);
    void slotSetZUDURUvarod_HeartbeatCheck(bool on);
    void slotZUDURUvarod_Heartbeat();
    void slotShutdown();

    // Makes the DAC's main output play the named source; true.
    bool CreateSessionSinksOfSourceName(const std::string& name);
    // The "source" of the first sink on io 6, as the DAC has it.
    bool GetMainSourceName(std::string& out);

    bool IsDeviceAddress(const std::string& host, const std::string& port) const;
    std::string GetAddressAndPort() const;
    // The DAC's mirror; its settings reach this client's reports once Start connected them.
    CRavennaDeviceClient& Mirror();

    boost::signals2::signal<void(std::int32_t)> signalMainGain;
    boost::signals2::signal<void(bool)> signalMainMute;
    boost::signals2::signal<void(const std::string&)> signalMainSourceName;
    boost::signals2::signal<void(std::int32_t)> signalHeadphoneGain;
    boost::signals2::signal<void(bool)> signalHeadphoneMute;
    boost::signals2::signal<void(const std::string&)> signalHeadphoneSourceName;
    boost::signals2::signal<void(bool)> signalHeadphoneSelected;
    boost::signals2::signal<void()> signalConnectionLost;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};
