// vorna-notice-service: a desktop's notification service for the tests, on the session bus the
// environment names. It owns org.freedesktop.Notifications and writes each Notify call as one
// line to the record file: app_name, replaces_id, app_icon, summary, body and expire_timeout,
// tab-separated, with a tab, a line end or a backslash in a text written \t, \n, \\. It prints
// "ready" once the name is its own, and ends when the bus does.
//
//   vorna-notice-service --record FILE [--capabilities LIST] [--silent]
//     --capabilities   GetCapabilities' answer, comma-separated (default: body)
//     --silent         owns the name and never answers a call, as a service that hangs
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace {

FILE *record = nullptr;
std::vector<std::string> capabilities = {"body"};
uint32_t lastId = 0;

std::string field(const char *text) {
    std::string out;
    for (const char *c = text; *c; ++c) {
        if (*c == '\t')
            out += "\\t";
        else if (*c == '\n')
            out += "\\n";
        else if (*c == '\\')
            out += "\\\\";
        else
            out += *c;
    }
    return out;
}

int notify(sd_bus_message *call, void *, sd_bus_error *) {
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    int32_t expire;
    int rc = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
    if (rc >= 0) rc = sd_bus_message_skip(call, "asa{sv}");
    if (rc >= 0) rc = sd_bus_message_read(call, "i", &expire);
    if (rc < 0) return rc;
    fprintf(record, "%s\t%u\t%s\t%s\t%s\t%d\n", field(app).c_str(), replaces, field(icon).c_str(),
            field(summary).c_str(), field(body).c_str(), expire);
    fflush(record);
    return sd_bus_reply_method_return(call, "u", ++lastId);
}

int getCapabilities(sd_bus_message *call, void *, sd_bus_error *) {
    sd_bus_message *reply = nullptr;
    int rc = sd_bus_message_new_method_return(call, &reply);
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string &c : capabilities)
        if (rc >= 0) rc = sd_bus_message_append(reply, "s", c.c_str());
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    if (rc >= 0) rc = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return rc;
}

int getServerInformation(sd_bus_message *call, void *, sd_bus_error *) {
    return sd_bus_reply_method_return(call, "ssss", "vorna-notice-service", "Vorna's tests", "1", "1.2");
}

int closeNotification(sd_bus_message *call, void *, sd_bus_error *) {
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", getServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int usage() {
    fprintf(stderr, "usage: vorna-notice-service --record FILE [--capabilities LIST] [--silent]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *recordPath = nullptr;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (strcmp(argv[i], "--capabilities") == 0 && i + 1 < argc) {
            capabilities.clear();
            std::string list = argv[++i];
            for (size_t from = 0; from <= list.size();) {
                size_t comma = list.find(',', from);
                if (comma == std::string::npos) comma = list.size();
                if (comma > from) capabilities.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else {
            return usage();
        }
    }
    if (!recordPath) return usage();
    record = fopen(recordPath, "a");
    if (!record) {
        perror(recordPath);
        return 1;
    }

    sd_bus *bus = nullptr;
    int rc = sd_bus_open_user(&bus);
    if (rc >= 0 && !silent)
        rc = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      kNotifications, nullptr);
    if (rc >= 0) rc = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    if (rc < 0) {
        fprintf(stderr, "vorna-notice-service: %s\n", strerror(-rc));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    if (silent) {
        for (;;) pause();
    }
    for (;;) {
        rc = sd_bus_process(bus, nullptr);
        if (rc > 0) continue;
        if (rc == 0) rc = sd_bus_wait(bus, UINT64_MAX);
        if (rc < 0) break;
    }
    sd_bus_unref(bus);
    return 0;
}
