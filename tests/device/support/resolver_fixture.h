#pragma once
// What the resolver tests share: the shared event loop of registry slot 0 on two threads,
// a test device with one framework sink, and bounded waits on what the sink shows.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "device/support/sink_device.h"
#include "httprtsp/droppable_loop.h"
#include "tools/resolver.h"

namespace test {

struct resolver_fixture : testing::Test {
    void SetUp() override {
        test_device::set_id_counter(0);
        using namespace tools::resolver;
        manager::set_item<boost::asio::io_service>(new singleton_item<boost::asio::io_service>(loop), 0);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { loop->run(); });
    }
    void TearDown() override {
        // The loop threads end first: a completion still running there may hold the sink
        // and the device mutex, which must not be destroyed under it.
        work.reset();
        loop->stop();
        for (auto& t : threads) t.join();
        // What is still queued goes now, on this thread: a resolver held there keeps its
        // DNS-SD browses, and so the avahi thread, alive past the test, whose callback could
        // then drop the loop's last reference and end the resolver on that thread.
        static_cast<httprtsp::droppable_loop&>(*loop).drop_pending();
        sink.reset();
        dev.reset();
        tools::resolver::manager::remove_item<boost::asio::io_service>();
    }

    // Waits (at most limit) until pred holds, pred run under the device mutex.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                boost::unique_lock lock(dev->device_mutex());
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return wait_for([&] { return logs.text().find(text) != std::string::npos; }, limit);
    }
    // Sets the sink's source (and manual SDP) by a keyed message, as a client would.
    void set_source(const std::string& source, const std::string& manual = "") {
        device::Document doc(-1);
        auto& a = doc.GetAllocator();
        doc.SetObject();
        device::Value value(rapidjson::kObjectType);
        value.AddMember("source", device::Value(source.c_str(), a), a);
        if (!manual.empty()) value.AddMember("manual_SDP", device::Value(manual.c_str(), a), a);
        doc.AddMember("path", "$.sessions.sinks[?(@.id==1)][0]", a);
        doc.AddMember("value", value, a);
        boost::unique_lock lock(dev->device_mutex());
        sink->configure(doc);
    }
    std::int32_t code() {
        boost::unique_lock lock(dev->device_mutex());
        return sink->session_state();
    }

    syslog_capture logs;
    std::shared_ptr<boost::asio::io_service> loop = std::make_shared<httprtsp::droppable_loop>();
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work{
        new boost::asio::executor_work_guard<boost::asio::io_service::executor_type>(loop->get_executor())};
    std::vector<std::thread> threads;
    std::shared_ptr<sink_device> dev = std::make_shared<sink_device>(1);
    std::shared_ptr<framework_sink> sink = dev->add_framework_sink(1);
};

}  // namespace test
