/*
 * Exports a StatusNotifierItem on the session bus and keeps its title and glyph in step with the
 * recording. create builds the one Item and the Display, and register_with announces the item
 * whenever a watcher owns its name. Each update passes through Display, which drops snapshots that
 * change nothing visible, to DbusIcon, which stores the new look in the Item under its mutex and
 * posts a signal to the main thread. The tray host then reads the values back through
 * get_property. Presses come in through method_call and go to on_press.
 */
#include "tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "app/log.h"
#include "main_thread.h"

namespace shell::tray {

namespace {

constexpr std::string_view target = "kelvary::tray";
constexpr int icon_size = 44;
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// This must agree with the handlers below: each property listed here has a branch in get_property,
// and each is read-only, so the vtable needs no setter.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Anti-aliased coverage of a pixel by a shape given as a signed distance
// (negative inside).
std::uint8_t coverage(double distance) {
    // The edge is blended over one pixel: a distance of -0.5 or less gives 255, 0 gives 128, and
    // 0.5 or more gives 0.
    const double c = std::clamp(0.5 - distance, 0.0, 1.0);
    return static_cast<std::uint8_t>(std::lround(c * 255));
}

// A grey that reads on light and dark panels alike (there is no template
// tinting here).
Pixmap draw(const std::function<double(double, double)>& distance) {
    Pixmap p;
    p.size = icon_size;
    p.argb.resize(icon_size * icon_size * 4);
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            std::uint8_t* px = &p.argb[(y * icon_size + x) * 4];
            // The shape is sampled at the pixel's centre, hence the 0.5. Alpha comes first in the
            // four bytes, and the grey stays 0x80 whatever the alpha is.
            px[0] = coverage(distance(x + 0.5, y + 0.5));
            px[1] = px[2] = px[3] = 0x80;
        }
    }
    return p;
}

struct Item {
    GDBusConnection* bus = nullptr;
    std::string bus_name;
    guint registration = 0;
    // Set in create before the object is registered and not changed after that, so method_call
    // reads it without the mutex.
    std::function<void(const placement::Anchor&)> on_press;
    std::mutex mutex;  // guards the two fields below
    std::optional<std::string> title;
    bool recording = false;
    std::atomic<bool> said_no_watcher{false};
};

Item* g_item = nullptr;  // lives as long as the program
// update reads this pointer without a lock, so create has to be done before other threads start to
// call update.
std::unique_ptr<Display> g_display;

// The property type is an array of pictures, of which one is sent. The bytes are copied into the
// variant, and the result is a floating reference that the receiver takes over.
GVariant* pixmap_variant(const Pixmap& p) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.size, p.size, bytes);
    return g_variant_builder_end(&b);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
    auto* item = static_cast<Item*>(data);
    std::string title;
    bool recording = false;
    {
        // The fields are copied out so that the mutex is not held while the reply is built, which
        // may include drawing an icon for the first time.
        std::lock_guard lock(item->mutex);
        title = item->title.value_or("");
        recording = item->recording;
    }
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("kelvary");
    if (n == "Title" || n == "XAyatanaLabel") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmap_variant(recording ? recording_icon() : idle_icon());
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return nullptr;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<Item*>(data);
    const std::string_view m = method;
    // The item has no menu of its own, so all three kinds of press do the same thing.
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        if (item->on_press) item->on_press(placement::Anchor{{double(x), double(y), 0, 0}, false});
    }
    // Scroll and any other method land here too and get an empty reply, so the caller is not left
    // waiting for a timeout. This call also gives up the invocation, which must not be used
    // afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};

// Addressed to the watcher's unique owner name, so the call reaches the very instance that was
// seen to appear. It runs asynchronously with a limit of 5000 ms, and the outcome is only logged.
void register_with(GDBusConnection* bus, const gchar* watcher_owner, Item* item) {
    g_dbus_connection_call(
        bus, watcher_owner, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
            GError* error = nullptr;
            // Either a reply or an error comes back, and whichever it is has to be released here.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                app::log::info(target, "托盘图标已注册");
            } else {
                app::log::warn(target, "托盘图标注册失败", {{"error", error ? error->message : ""}});
                g_clear_error(&error);
            }
        },
        nullptr);
}

void say_no_watcher(Item* item) {
    // exchange returns the earlier value, so just the first caller logs, although watchers can
    // come and go many times.
    if (!item->said_no_watcher.exchange(true)) {
        app::log::info(target, "没有系统托盘，托盘图标不显示");
    }
}

void emit(Item* item, const char* signal) {
    // Without a session bus the title and glyph are still stored in the Item, but there is nobody
    // to tell.
    if (item->bus == nullptr) return;
    g_dbus_connection_emit_signal(item->bus, nullptr, item_path, item_interface, signal, nullptr, nullptr);
}

// Both setters store first and post the signal second, because the signal carries no value: a host
// that reacts to it reads the property and must find the new one. The lock is released before
// posting. They return true since storing cannot be refused, and the fate of the signal is not
// reported.
class DbusIcon : public Icon {
public:
    bool set_title(const std::optional<std::string>& title) override {
        {
            std::lock_guard lock(g_item->mutex);
            g_item->title = title;
        }
        main_thread::post([] { emit(g_item, "NewTitle"); });
        return true;
    }
    bool set_recording(bool recording) override {
        {
            std::lock_guard lock(g_item->mutex);
            g_item->recording = recording;
        }
        main_thread::post([] { emit(g_item, "NewIcon"); });
        return true;
    }
};

}  // namespace

std::string time_text(std::uint64_t elapsed_ms) {
    // Part seconds are cut off, so 59,999 ms still reads 00:59.
    const std::uint64_t s = elapsed_ms / 1000;
    char out[32];
    if (s < 3600) {
        std::snprintf(out, sizeof out, "%02llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        // The hour is not padded: 3,661,000 ms is 3661 s, which gives 1, then 61 % 60 = 1, then 1,
        // so 1:01:01.
        std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    }
    return out;
}

// Drawn on the first call and kept; later calls return a copy.
Pixmap idle_icon() {
    static const Pixmap p = draw([](double x, double y) {
        const double c = icon_size / 2.0, r = 18, stroke = 1.6;
        // Distance to the circle's line rather than to its disc: with r 18 and 1.6 to either side,
        // the line covers radii from 16.4 to 19.6.
        const double ring = std::abs(std::hypot(x - c, y - c) - r) - stroke;
        // One period of a wave across the inside.
        double wave = 1e9;
        // The wave spans 14 pixels to either side of the centre, x from 8 to 36, and t runs from 0
        // to 1 across it. Elsewhere the huge distance keeps it out of the picture.
        if (std::abs(x - c) < r - 4) {
            const double t = (x - (c - (r - 4))) / (2 * (r - 4));
            // y grows downwards, so the minus sign makes the wave rise first: at t = 0.25 it is at
            // 22 - 7 = 15, above the centre.
            const double wy = c - 7 * std::sin(t * 2 * M_PI);
            wave = std::abs(y - wy) - stroke;
        }
        // The smaller of two signed distances is the union of the shapes.
        return std::min(ring, wave);
    });
    return p;
}

Pixmap recording_icon() {
    static const Pixmap p = draw([](double x, double y) {
        const double c = icon_size / 2.0;
        const double d = std::hypot(x - c, y - c);
        // Disc of 18 with a clear ring between 8 and 10.5 around a dot of 8.
        const double disc = d - 18;
        const double ring = std::max(d - 10.5, 8 - d);  // negative inside the clear ring
        // Taking the larger distance with the ring negated cuts the ring out of the disc. At d = 9
        // the ring is -1, so the result is 1 and the pixel is clear; at d = 5 it is -3 and the
        // pixel is filled.
        return std::max(disc, -ring);
    });
    return p;
}

void Display::update(const std::optional<domain::recording::Live>& snapshot) {
    const std::uint32_t seconds = snapshot ? snapshot->elapsed_ms / 1000 : 0;
    const bool recording = snapshot.has_value();
    // Held across the calls to the icon, so updates from two threads cannot mix the title of one
    // with the glyph of the other.
    std::lock_guard lock(m_mutex);
    // Comparing whole seconds limits a running recording to one title change per second, however
    // often snapshots come. The initial state is idle, so an idle snapshot at the start does
    // nothing.
    if (recording == m_recording && seconds == m_seconds) return;
    bool ok = m_icon->set_title(recording ? std::optional<std::string>(time_text(snapshot->elapsed_ms)) : std::nullopt);
    if (ok && recording != m_recording) ok = m_icon->set_recording(recording);
    if (!ok) app::log::warn(target, "更新托盘图标失败", {{"error", "the tray item refused the change"}});
    // Stored even after a refusal, so the same snapshot does not try again or fill the log.
    m_seconds = seconds;
    m_recording = recording;
}

void create(std::function<void(const placement::Anchor&)> on_press) {
    // A second call changes nothing, and its on_press is dropped.
    if (g_item != nullptr) return;
    g_item = new Item;
    g_item->on_press = std::move(on_press);
    g_display = std::make_unique<Display>(std::make_shared<DbusIcon>());

    GError* error = nullptr;
    g_item->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (g_item->bus == nullptr) {
        g_clear_error(&error);
        say_no_watcher(g_item);
        return;
    }
    static const int serial = 1;
    g_item->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The item goes in as user data and comes back as data in both handlers, which is why it must
    // not be freed while the object is registered. The connection keeps its own reference to the
    // interface description, so info can be released right after.
    g_item->registration = g_dbus_connection_register_object(g_item->bus, item_path, info->interfaces[0], &vtable,
                                                             g_item, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (g_item->registration == 0) {
        app::log::warn(target, "托盘图标未能创建", {{"error", error ? error->message : ""}});
        g_clear_error(&error);
        return;
    }
    // Requested ahead of the watch below, because registering hands the watcher this name as the
    // place to find the item.
    g_bus_own_name_on_connection(g_item->bus, g_item->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    // Register whenever a watcher is there: now, or when one starts later.
    g_bus_watch_name_on_connection(
        g_item->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) { register_with(bus, owner, g_item); },
        [](GDBusConnection*, const gchar*, gpointer) { say_no_watcher(g_item); }, nullptr, nullptr);
}

void update(const std::optional<domain::recording::Live>& snapshot) {
    if (g_display) g_display->update(snapshot);
}

}  // namespace shell::tray
