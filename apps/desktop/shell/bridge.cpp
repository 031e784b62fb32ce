/*
 * Carries calls from a page to the shell's commands and events back to the page. attach puts a
 * script and a message handler into a view; the script's object posts {cmd, args}, on_message
 * checks the page and the message's form, and the dispatch function gets the call with a Reply.
 * That Reply may be used later from another thread: its answer is posted to the main thread as
 * JSON text, which the script unpacks into a resolved or rejected promise. Events go the other
 * way, as a script that calls the object's hidden dispatch function.
 */
#include "bridge.h"

#include <webkit2/webkit2.h>

#include "app/log.h"
#include "config.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "main_thread.h"

namespace shell::bridge {

namespace json = domain::json;

namespace {

constexpr std::string_view target = "kelvary::bridge";

// Installed at document start. Keeps the message handler to itself, so the
// page reaches the shell only through the frozen object.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window.__KELVARY__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kelvary;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var label = __KELVARY_LABEL__;
  var listeners = new Map();

  function text(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    try {
      var message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      return post(message).then(function (reply) {
        var answer;
        try { answer = JSON.parse(reply); } catch (e) { throw "应答无效"; }
        if (answer.ok) return answer.value;
        throw String(answer.error);
      }, function (error) { throw text(error); });
    } catch (error) {
      return Promise.reject(text(error));
    }
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen: handler must be a function");
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function emit(event, payload, target) {
    var args = { event: String(event), payload: payload === undefined ? null : payload };
    if (target === undefined || target === null) return invoke("plugin:event|emit", args).then(function () {});
    args.target = String(target);
    return invoke("plugin:event|emit_to", args).then(function () {});
  }

  var bridge = { invoke: invoke, listen: listen, window: label, emit: emit };
  Object.defineProperty(bridge, "__dispatch", { value: dispatch });
  Object.freeze(bridge);
  Object.defineProperty(window, "__KELVARY__", { value: bridge, enumerable: false, configurable: false, writable: false });

  var interactive = "a[href],button,input,select,textarea,summary,label,[contenteditable]:not([contenteditable='false'])," +
    "[tabindex]:not([tabindex='-1']),[role=button],[role=link],[role=checkbox],[role=menuitem],[role=tab]," +
    "[role=switch],[role=option],[role=slider],[role=textbox],[role=combobox]";
  var pressAt = null;
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var path = e.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!(el instanceof Element)) return;
      var mark = el.getAttribute("data-kelvary-drag-region");
      if (mark !== null) {
        if (mark === "false") return;
        if (i === 0 || mark === "deep") {
          if (e.detail === 2) { pressAt = [e.screenX, e.screenY]; return; }
          pressAt = null;
          invoke("plugin:window|start_dragging").catch(function () {});
          return;
        }
        continue;
      }
      if (el.matches(interactive)) return;
    }
  });
  document.addEventListener("mouseup", function (e) {
    if (!pressAt || e.button !== 0) return;
    var moved = e.screenX !== pressAt[0] || e.screenY !== pressAt[1];
    pressAt = null;
    if (!moved) invoke("plugin:window|internal_toggle_maximize").catch(function () {});
  });

  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.composedPath().find(function (el) { return el instanceof HTMLAnchorElement; });
    if (!a || !a.href) return;
    var base = document.querySelector("base[target]");
    var blank = a.target === "_blank" || (!a.target && base && base.target === "_blank");
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href); } catch (error) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
)JS";

// Gives a JSON string with its quotes, which also serves as a JavaScript literal, so quotes and
// backslashes in the text cannot end it early.
std::string quoted(std::string_view text) {
    json::Writer w;
    w.string(text);
    return w.take();
}

// The view is held weakly: the handler lives as long as the content
// manager, which may outlive the view.
struct Handler {
    GWeakRef view;
    std::string label;
    commands::Dispatch dispatch;
};

// Runs when the signal connection is dropped, at the latest with the content manager. The weak
// reference must be cleared before its memory goes, as GObject keeps its address.
void free_handler(gpointer data, GClosure*) {
    auto* handler = static_cast<Handler*>(data);
    g_weak_ref_clear(&handler->view);
    delete handler;
}

// The address of the page the view shows; empty when there is none.
std::string page_of(Handler& handler) {
    // g_weak_ref_get returns a strong reference, or null once the view is gone. The address
    // belongs to the view, so it is copied before that reference is released.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&handler.view));
    if (view == nullptr) return {};
    const char* uri = webkit_web_view_get_uri(view);
    std::string out = uri != nullptr ? uri : "";
    g_object_unref(view);
    return out;
}

// Holds one reference to each object, so that a command can answer long after on_message has
// returned.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Answers on the main thread, whichever thread the command ended on.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    // The context is only borrowed from the message value, hence the extra reference. The last
    // copy of the Reply releases both, whether or not an answer was given.
    auto* target = new ReplyTarget{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
    auto shared = std::shared_ptr<ReplyTarget>(target, [](ReplyTarget* t) {
        // Released on the main thread too: WebKit objects are not thread-safe.
        main_thread::post([t] {
            webkit_script_message_reply_unref(t->reply);
            g_object_unref(t->context);
            delete t;
        });
    });
    return Reply([shared](bool ok, std::string text) {
        // The posted task holds `shared` as well, so the target outlives the command's own copy of
        // the Reply until the answer is delivered.
        main_thread::post([shared, ok, text = std::move(text)] {
            const std::string answer = answer_text(ok, text);
            JSCValue* value = jsc_value_new_string(shared->context, answer.c_str());
            webkit_script_message_reply_return_value(shared->reply, value);
            g_object_unref(value);
        });
    });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* handler = static_cast<Handler*>(data);
    Reply answer = make_reply(reply, jsc_value_get_context(value));

    // Asked anew for each message, since the view may have moved to another page after attach.
    // This comes before parsing, so a foreign page gets no further than the refusal.
    const std::string uri = page_of(*handler);
    if (uri.empty() || !trusted_page(uri)) {
        app::log::warn(target, "拒绝了来自外部页面的调用", {{"window", handler->label}});
        answer.reject("拒绝访问");
        return TRUE;
    }

    // The conversion can give null, for undefined for instance; "null" then parses to something
    // that is no object and ends in the format error below.
    char* message = jsc_value_to_json(value, 0);
    auto node = json::parse_node(message != nullptr ? message : "null");
    g_free(message);
    const json::Node* cmd = node && node->is_object() ? node->find("cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string()) {
        answer.reject("调用格式无效");
        return TRUE;
    }
    app::log::debug(target, "命令", {{"cmd", cmd->as_string()}, {"window", handler->label}});
    // The arguments come from `node`, a local tree that ends with this call.
    commands::Invocation invocation{cmd->as_string(), node->find("args"), handler->label, answer};
    handler->dispatch(invocation);
    // TRUE tells WebKit that the message is handled and that the reply may follow later.
    return TRUE;
}

}  // namespace

// Puts the quoted label in place of the placeholder, so main becomes "main" with quotes. The
// template must contain the placeholder, else replace throws. In the script, dispatch walks over a
// copy of the listeners, so a handler may remove itself, and it rethrows an exception from a
// timer, so the other handlers still run. A double click on a drag region maximises at mouse-up,
// and only if the pointer has not moved since the press.
std::string init_script(std::string_view label) {
    std::string script(script_template);
    constexpr std::string_view placeholder = "__KELVARY_LABEL__";
    script.replace(script.find(placeholder), placeholder.size(), quoted(label));
    return script;
}

// On success `text` must already be JSON and goes in as it is, so a command without a result
// passes "null". An error is plain text and is quoted here: busy becomes
// {"ok":false,"error":"busy"}.
std::string answer_text(bool ok, std::string_view text) {
    std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    // Both branches become a string_view; the quoted temporary lives until append has copied it.
    out.append(ok ? text : quoted(text));
    out.push_back('}');
    return out;
}

bool trusted_page(std::string_view uri) {
    const std::string origin = std::string(config::app_origin) + "/";
    if (uri.starts_with(origin)) return true;
#ifdef KELVARY_DEV_SERVER
    if (uri.starts_with("http://localhost:1420/")) return true;
#endif
    return false;
}

void add_script(WebKitWebView* view, std::string_view script) {
    const std::string text(script);
    WebKitUserScript* user_script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The manager takes its own reference, so ours is dropped right after.
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), user_script);
    webkit_user_script_unref(user_script);
}

void attach(WebKitWebView* view, const std::string& label, commands::Dispatch dispatch) {
    add_script(view, init_script(label));
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);

    const std::string name(handler_name);
    // Registered before the page loads, as the script gives up at document start when it finds no
    // handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
    // The signal's detail is the handler name, so messages to other handlers do not reach
    // on_message.
    const std::string signal = "script-message-with-reply-received::" + name;
    auto* handler = new Handler{{}, label, std::move(dispatch)};
    // Initialised in its final place on the heap, because GObject records the address of a weak
    // reference and it must not be moved.
    g_weak_ref_init(&handler->view, view);
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), handler, free_handler, GConnectFlags(0));
}

// The leading test makes the script do nothing in a page without the bridge object. The payload is
// inserted as JSON, an empty one as null: for menu:press it calls __dispatch("menu:press",null).
std::string delivery_script(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__KELVARY__&&window.__KELVARY__.__dispatch(";
    script.append(quoted(event)).append(",").append(payload_json.empty() ? "null" : payload_json).append(");");
    return script;
}

}  // namespace shell::bridge
