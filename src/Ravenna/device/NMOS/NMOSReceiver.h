#pragma once
// One IS-04 receiver per session sink of the device model, with its IS-05 staged and active
// parameters.
//
// The receiver follows its sink only through the sink's publications (Update): its label,
// the stream it plays and which sender that stream is known to come from. The active
// parameters and the IS-04 subscription tell what the sink does, however it was set up
// (IS-05, the IS-04 target, or REST/CometD): while it plays a stream (state 2 or 3) they
// show it enabled with that stream's addresses and SDP; otherwise disabled, no stream. The
// sender is the one this receiver connected the sink to, while the sink still has that
// source (the target's href, or the transport file it was given); null otherwise.
//
// A controller connects it by an IS-04 target PUT (the sender's manifest href becomes the
// sink's source), which is staged and activated at once as IS-05 has it ({} switches the
// sink off as master_enable false does), or by an IS-05 PATCH whose transport file (the
// sender's SDP) the sink plays as a manual source; master_enable false clears the sink's
// source. Either sends the device one configuration message when activated (a PATCH checks
// first that the sink would take the file).
//
// Configuration messages are complete documents that own their texts. A PUT and a PATCH
// also come in steps (StagePut, StagePatch ...), so that the message can reach the device
// without the node's mutex; Put and Patch run the steps in a row, the message sent through
// the callback. A device that refuses the message throws from bridge_configure: a PATCH is
// then a bad request, a PUT fails with the exception, and the receiver is as before it.
//
// No locks here: the node's mutex is held by every caller (see NMOSBaseResource.h), except
// while a staged message is sent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ravenna/device/NMOS/NMOSActivation.h"
#include "Ravenna/device/NMOS/NMOSBaseResource.h"
#include "Ravenna/device/NMOS/NMOSTime.h"
#include "sdp/session_description.h"

namespace device {
namespace NMOS {

// One leg of a parameter set: the stream on one network interface.
struct NMOSReceiverTransportParams {
    std::string source_ip;
    std::string multicast_ip;      // without "/TTL"
    std::string interface_ip = "auto";  // stored; the documents show the node's address
    std::string destination_port = "auto";  // "auto" or a decimal port
    bool rtp_enabled = true;
};

// One IS-05 parameter set, its activation included. Empty texts are "not set".
struct NMOSReceiverConnectionData : StagedActivation {
    std::string sender_id;
    bool master_enable = true;  // false: the sink's source is cleared
    std::string transport_file;  // SDP text
    NMOSReceiverTransportParams transport_params[2];
};

class NMOSReceiver : public NMOSBaseResource {
public:
    static const std::string m_sType;  // "receiver"

    // Fills a configuration message's "value" object.
    typedef std::function<void(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator)> ValueWriter;

    struct SubQuery {
        const char* name;
        ConnectionResponse (NMOSReceiver::*handler)(rapidjson::PoolValue& value,
                                                    rapidjson::PoolAllocator& allocator) const;
    };

    // id: the compact JSON text of the sink's "id".
    NMOSReceiver(const NMOSHostInformation& host_information, const std::string& id);
    ~NMOSReceiver() override;

    // IS-05 sub-resources.
    ConnectionResponse GetConstraints(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    ConnectionResponse GetStaged(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    ConnectionResponse GetActive(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator) const;
    // Appends data as an IS-05 parameter document to the object value.
    void GetConnectionData(const NMOSReceiverConnectionData& data, rapidjson::PoolValue& value,
                           rapidjson::PoolAllocator& allocator) const;
    // Rewrites the staged legs from a transport file. False when it has no origin (leg 0
    // is left reset).
    bool GetStagedTransportParamsFromSDP(const std::shared_ptr<sdp::session_description>& sdp);
    // The device's sampling rate (0: unknown), which a transport file must carry.
    void SetDeviceSampleRate(std::uint32_t rate) { m_nDeviceRate = rate; }

    // {"path": this sink's path, "value": {...filled by writer}}.
    std::shared_ptr<rapidjson::PoolDocument> MakeConfiguration(const ValueWriter& writer) const;
    // Hands that message to the device on the calling thread.
    void Configure(bridge_callback& callback, const ValueWriter& writer) const;

    // A target PUT in steps:
    // - StagePut checks the body, a sender document or {} (unsubscribe), stages it and
    //   activates it at once: a sender's id with master_enable true (its transport file
    //   taken from the sink once it plays it), or {} as master_enable false and no sender.
    //   A pending scheduled activation is dropped. message is what the device must be sent:
    //   the href as the sink's source (also when it is the source already, so that the
    //   sink fetches it again), unless the sink plays that href now; for {} the source
    //   cleared.
    // - The caller sends the message (bridge_configure). When the device refuses it,
    //   UnstagePut gives the receiver back what it had before StagePut.
    // Every accepted PUT is an activation: PutChanged, which takes the change rule.
    enum PutResult { PutRefused, PutUnchanged, PutChanged };
    PutResult StagePut(const rapidjson::PoolValue& body, std::shared_ptr<rapidjson::PoolDocument>& message);
    void UnstagePut();

    // A PATCH in steps:
    // - StagePatch checks the whole body first: the staged schema's shape, the constraints,
    //   and a transport file the sink would take (an SDP with an origin and media whose
    //   address, port, codec, rate and channel count the sink accepts). A refused body is
    //   answered 3 with why and changes nothing; while an activation is pending anything
    //   but a cancellation is answered ConnectionLocked, unchanged. {} is answered 0 at
    //   once. An accepted one is staged; when it asks for an activation now, message holds
    //   what the device must be sent (none: nothing to send), and it is left unanswered;
    //   one without activation, a scheduled one or a cancellation is answered at once.
    //   With a message it has begun the activation (BeginActivation).
    // - The caller sends the message. When the device refuses it, RefusePatch answers 3
    //   and nothing is activated.
    // - ActivatePatch activates and answers 0.
    // A result of 0 takes the change rule (MarkChanged) once answered, as Patch does.
    typedef StagedPatchOf<std::shared_ptr<rapidjson::PoolDocument>> StagedPatch;
    StagedPatch StagePatch(const rapidjson::PoolValue& body, rapidjson::PoolValue& response,
                           rapidjson::PoolAllocator& allocator);
    ConnectionResponse RefusePatch(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);
    ConnectionResponse ActivatePatch(rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator);

    // Just before an activation's message goes to the device: what the sink is being given
    // becomes this receiver's connection, so that the device's publications of the change
    // (taken at once, on the thread that sends) show it with its sender, and a change that
    // another face makes after it shows as that face's. AbortActivation puts the connection
    // back when the device refused the message or could not play it.
    void BeginActivation();
    void AbortActivation();

    // A scheduled activation that fell due: the message the device must be sent (none:
    // nothing to send); then ActivateScheduled, or AbandonScheduled when the device
    // refused it.
    // With a message it has begun the activation (BeginActivation).
    std::shared_ptr<rapidjson::PoolDocument> ScheduledMessage();
    void ActivateScheduled();
    void AbandonScheduled();
    bool HasPendingActivation() const { return m_bPending; }

    // The sender id saved with the transport file the sink played; taken as active when
    // the sink publishes that file.
    void RestoreConnection(const std::string& sender_id, const std::string& transport_file) {
        m_sRestoredSenderId = sender_id;
        m_sRestoredFile = transport_file;
    }
    // The connection to keep with the saved configuration: the sender and the transport file
    // the sink was given by an activation here (or the restored ones while the sink has not
    // yet been seen playing that file). Both empty when there is nothing to keep.
    // While an immediate activation's message is with the device (which saves it), what the
    // sink is being given.
    void KeptConnection(std::string& sender_id, std::string& transport_file) const {
        sender_id.clear();
        transport_file.clear();
        if (m_Staged.mode == "activate_immediate") {
            if (!m_Staged.master_enable) return;
            if (!m_Staged.transport_file.empty()) {
                sender_id = m_Staged.sender_id;
                transport_file = m_Staged.transport_file;
                return;
            }
        }
        const bool activated = !m_sActivatedFile.empty();
        sender_id = activated ? m_sActivatedSender : m_sRestoredSenderId;
        transport_file = activated ? m_sActivatedFile : m_sRestoredFile;
    }

    // The device's outcome of an activation: ExpectOutcome forgets the sink's state code
    // before the message goes; the sink's publications then bring the new one. A
    // transport file is played or refused while the device applies the message (nothing
    // is fetched): the outcome is never pending once the message is applied.
    void ExpectOutcome() { m_nStateCode = no_state_code; }
    int GetStateCode() const { return m_nStateCode; }
    // Sink documents taken so far.
    std::uint64_t GetSinkUpdates() const { return m_nSinkUpdates; }
    bool OutcomePending() const { return false; }
    // The message that gives the sink back the source it had (made before an activation's
    // message goes); none when the sink's values are not known.
    std::shared_ptr<rapidjson::PoolDocument> UndoMessage() const;
    // After an undone activation: active as it was before it.
    void RestoreActive(const NMOSReceiverConnectionData& before) { m_Active = before; }
    // Whether the sink as last published holds the "source" and "manual_SDP" that message (a
    // configuration message of this receiver's) gives it. False once another face changed
    // them since: the sink's state is then that face's outcome, not the message's.
    bool SinkHolds(const rapidjson::PoolValue& message) const;
    // Whether a transport file (a target sender's, as its href serves it) is one a PATCH
    // would take; why says what it would refuse.
    bool TakesTransportFile(const std::string& text, std::string& why) const;

    // Read access for the node and the tests.
    const NMOSReceiverConnectionData& GetStagedData() const { return m_Staged; }
    const NMOSReceiverConnectionData& GetActiveData() const { return m_Active; }
    const std::string& GetSubscriptionSenderId() const { return m_sSubscriptionSenderId; }
    const std::string& GetManifestHref() const { return m_sManifestHref; }
    // The sink's state is 3 (packets arrive).
    bool IsReceiving() const { return m_bReceiving; }
    // The sink has its stream set up (state 2 or 3).
    bool IsPlaying() const { return m_bPlaying; }
    // The sink plays what this receiver connected it to (the target's href or a transport
    // file activated here).
    bool IsFollowing() const { return m_bFollowing; }

protected:
    using NMOSBaseResource::DoUpdate;
    // The sink document; true when the label, the IS-04 subscription or the active
    // parameters changed.
    bool DoUpdate(const rapidjson::PoolValue& sink) override;
    // The IS-04 target: a sender document, or {}. True when the receiver changed.
    bool DoPut(const rapidjson::PoolValue& body, bridge_callback& callback) override;
    ConnectionResponse DoPatch(const rapidjson::PoolValue& body, bridge_callback& callback,
                               rapidjson::PoolValue& response, rapidjson::PoolAllocator& allocator) override;
    void DoGet(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    // sub: "" (the list of sub-resources), "constraints", "staged" or "active".
    ConnectionResponse DoGetConnection(rapidjson::PoolValue& value, rapidjson::PoolAllocator& allocator,
                                       const std::string& sub) const override;
    void DoGetType(rapidjson::PoolValue& object, rapidjson::PoolAllocator& allocator) const override;
    const std::string& DoGetType() const override { return m_sType; }

private:
    // Legs the node has: min(2, interface count).
    unsigned LegCount() const;
    // The whole body against the schema and the constraints; false with why.
    // file_text: the transport file to stage (the body's or the staged one, with the
    // transport parameters put in), parsed into file; both empty when none is staged.
    bool CheckPatch(const rapidjson::PoolValue& body, std::string& why, ActivationRequest& activation,
                    std::shared_ptr<sdp::session_description>& file, std::string& file_text) const;
    // A transport file the sink would take; its legs into legs.
    bool CheckTransportFile(const std::string& text, std::shared_ptr<sdp::session_description>& sdp,
                            NMOSReceiverTransportParams (&legs)[2], std::string& why) const;
    // Legs from a parsed SDP; false without an origin.
    bool LegsFromSDP(const sdp::session_description* sdp, NMOSReceiverTransportParams (&legs)[2]) const;
    // What activating the staged data must send the device (none: nothing).
    std::shared_ptr<rapidjson::PoolDocument> ActivationMessage() const;
    // The staged data made active (the device took the message).
    void Activate();
    // The sender the sink's current source is known to come from; empty when none.
    std::string ConnectedSender() const;
    // The active parameters as the sink's last publication shows them.
    void ShowSink();
    // Whether the sink plays what this receiver connected it to (m_bFollowing...), from the
    // sink's last publication.
    void Follow();
    // What the documents show of the sink (the change rule's comparison).
    std::string Shown() const;

    // The target's sender and href, while it is this receiver's connection.
    std::string m_sSubscriptionSenderId;
    std::string m_sManifestHref;
    bool m_bReceiving = false;
    bool m_bPlaying = false;
    std::vector<SubQuery> m_SubQueries;
    NMOSReceiverConnectionData m_Staged;
    NMOSReceiverConnectionData m_Active;
    bool m_bFollowing = false;
    // The sink follows a transport file of a PATCH (not a target PUT's href).
    bool m_bFollowingFile = false;
    // The staged transport file is new since the last activation.
    bool m_bFileStaged = false;
    // A scheduled activation waits (the node holds its timer).
    bool m_bPending = false;
    // The last activation here switched the sink off (master_enable false, or the target {}).
    bool m_bSwitchedOff = false;
    // The staged side before the PATCH being applied (RefusePatch puts it back).
    NMOSReceiverConnectionData m_StagedBefore;
    bool m_bFileStagedBefore = false;
    bool m_bPendingBefore = false;
    // What the sink accepts: its map's channel count and the device's rate; 0: unknown.
    unsigned m_nMapChannels = 0;
    std::uint32_t m_nDeviceRate = 0;
    // The connection kept with the saved configuration: the sender of the file the sink
    // played when it was saved (see RestoreConnection).
    std::string m_sRestoredSenderId;
    std::string m_sRestoredFile;
    // The transport file last given to the sink by an activation here, and its sender.
    std::string m_sActivatedFile;
    std::string m_sActivatedSender;
    int m_nStateCode = no_state_code;
    // The sink as last published: its "source" and "manual_SDP" (what UndoMessage writes
    // back), the SDP it plays and that SDP's legs.
    bool m_bDeviceKnown = false;
    std::string m_sDeviceSource;
    std::string m_sDeviceManualSDP;
    std::string m_sPlayedFile;
    NMOSReceiverTransportParams m_PlayedLegs[2];
    // Sink documents taken so far (an activation tells whether the device published since).
    std::uint64_t m_nSinkUpdates = 0;
    // Between BeginActivation and the activation's end: what it replaced.
    bool m_bActivating = false;
    struct ActivationBefore {
        std::string activated_file, activated_sender, restored_file, restored_sender, href, subscription;
        std::uint64_t sink_updates = 0;
    } m_ActivationBefore;
    // What StagePut replaced, for UnstagePut.
    struct PutBefore {
        std::string sender_id, href, activated_file, activated_sender, restored_file, restored_sender;
        NMOSReceiverConnectionData staged, active;
        bool file_staged = false, pending = false, switched_off = false;
    } m_PutBefore;
};

}  // namespace NMOS
}  // namespace device
