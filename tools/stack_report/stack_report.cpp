#include "stack_report.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace stack_report {

namespace {

// The value of `key: "..."` in a VCG line (quotes inside are escaped as \").
std::optional<std::string> field(const std::string &line, const std::string &key) {
    const std::string k = key + ": \"";
    const auto at = line.find(k);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string out;
    for (auto i = at + k.size(); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            out += '"';
            ++i;
        } else if (line[i] == '"') {
            return out;
        } else {
            out += line[i];
        }
    }
    return std::nullopt;
}

// "int radio_data_send(radio_dev*, unsigned char*, unsigned char)" -> "radio_data_send"
std::string readable(const std::string &signature) {
    std::string s = signature.substr(0, signature.find('('));
    const auto sp = s.find_last_of(' ');
    if (sp != std::string::npos) {
        s = s.substr(sp + 1);
    }
    while (!s.empty() && (s.front() == '*' || s.front() == '&')) {
        s.erase(0, 1);
    }
    // Private functions live in an anonymous namespace: "{anonymous}::__f" is "__f".
    const auto scope = s.rfind("::");
    if (scope != std::string::npos) {
        s = s.substr(scope + 2);
    }
    return s;
}

const std::string kIndirect = "__indirect_call";

// A callee known only by its (possibly mangled) symbol: its readable name.
std::string name_of_symbol(const std::string &title) {
    std::string sym = title.substr(title.find(':') == std::string::npos ? 0 : title.find(':') + 1);
    int status = 0;
    char *d = abi::__cxa_demangle(sym.c_str(), nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) {
        return sym;
    }
    std::string out = readable(d);
    std::free(d);
    return out;
}

}  // namespace

void CallGraph::add_ci(const std::string &text) {
    static const std::regex frame_re(R"((\d+) bytes \((static|dynamic|dynamic,bounded)\))");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("node:", 0) == 0) {
            const auto title = field(line, "title");
            const auto label = field(line, "label");
            if (!title || *title == kIndirect) {
                continue;
            }
            Function &f = fns_[*title];
            f.id = *title;
            std::smatch m;
            if (label && std::regex_search(*label, m, frame_re)) {
                f.frame = static_cast<std::uint32_t>(std::stoul(m[1].str()));
                f.dynamic_unbounded = m[2].str() == "dynamic";
                f.external = false;
                f.name = readable(label->substr(0, label->find("\\n")));
                if (f.name.empty() || std::isdigit(static_cast<unsigned char>(f.name[0])) != 0) {
                    f.name = name_of_symbol(*title);  // a clone (.part, .isra): GCC's label is cut
                }
                const auto l1 = label->find("\\n");
                const auto l2 = label->find("\\n", l1 + 2);
                if (l1 != std::string::npos && l2 != std::string::npos) {
                    std::string where = label->substr(l1 + 2, l2 - l1 - 2);
                    where = where.substr(0, where.find(':'));
                    f.file = where.substr(where.find_last_of('/') + 1);
                }
            } else if (!f.frame) {
                f.external = true;
                if (f.name.empty()) {
                    f.name = name_of_symbol(*title);
                }
            }
        } else if (line.rfind("edge:", 0) == 0) {
            const auto src = field(line, "sourcename");
            const auto dst = field(line, "targetname");
            if (!src || !dst) {
                continue;
            }
            Function &f = fns_[*src];
            f.id = *src;
            if (*dst == kIndirect) {
                f.calls_indirect = true;
            } else {
                f.callees.insert(*dst);
            }
        }
    }
}

void CallGraph::add_su(const std::string &text) {
    // file:line:col:signature<TAB>bytes<TAB>kind; only fills frames the
    // call graph lacks (the two normally agree).
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) {
            continue;
        }
        std::string where = line.substr(0, t1);
        std::string sig = where;
        for (int colons = 0; colons < 3; ++colons) {
            const auto c = sig.find(':');
            if (c == std::string::npos) {
                break;
            }
            sig = sig.substr(c + 1);
        }
        const std::string name = readable(sig);
        const auto bytes = static_cast<std::uint32_t>(std::stoul(line.substr(t1 + 1, t2 - t1 - 1)));
        for (auto &[id, f] : fns_) {
            if (!f.frame && (f.name == name || id == name)) {
                f.frame = bytes;
                f.external = false;
                f.dynamic_unbounded = line.substr(t2 + 1) == "dynamic";
            }
        }
    }
}

void CallGraph::add_call(const std::string &caller, const std::string &callee) {
    const std::string a = find(caller);
    const std::string b = find(callee);
    if (!a.empty() && !b.empty()) {
        fns_[a].callees.insert(b);
    }
}

std::string CallGraph::find(const std::string &name) const {
    if (fns_.count(name) != 0) {
        return name;
    }
    for (const auto &[id, f] : fns_) {
        if (f.name == name && !f.external) {
            return id;
        }
    }
    return {};
}

namespace {

class Analyser {
  public:
    Analyser(const CallGraph &g, const Options &o) : g_(g), o_(o) {}

    Path worst(const std::string &id) {
        if (const auto it = memo_.find(id); it != memo_.end()) {
            return it->second;
        }
        const auto fit = g_.functions().find(id);
        Path p;
        if (fit == g_.functions().end()) {
            p.bounded = false;
            p.problems.push_back("unknown function " + id);
            return p;
        }
        const Function &f = fit->second;
        if (std::find(active_.begin(), active_.end(), id) != active_.end()) {
            std::string loop;
            for (auto it = std::find(active_.begin(), active_.end(), id); it != active_.end();
                 ++it) {
                loop += name_of(*it) + " -> ";
            }
            p.bounded = false;
            p.problems.push_back("recursion: " + loop + f.name);
            return p;
        }
        std::uint32_t own = 0;
        if (f.frame) {
            own = *f.frame;
            if (f.dynamic_unbounded) {
                p.bounded = false;
                p.problems.push_back(f.name + ": stack frame of unbounded dynamic size");
            }
        } else {
            own = assumed(f);
        }
        active_.push_back(id);
        std::vector<std::string> callees(f.callees.begin(), f.callees.end());
        if (f.calls_indirect) {
            bool covered = false;
            for (const auto &rule : o_.indirect) {
                if (!std::regex_match(f.name, rule.caller) &&
                    !(f.file.empty() ? false : std::regex_match(f.file, rule.caller))) {
                    continue;
                }
                covered = true;
                for (const auto &[cid, c] : g_.functions()) {
                    if (!c.external && std::regex_match(c.name, rule.target)) {
                        callees.push_back(cid);
                    }
                }
                break;  // the first rule that names the caller decides
            }
            if (!covered) {
                p.bounded = false;
                p.problems.push_back(f.name + ": indirect call that no rule covers");
            }
        }
        Path deepest;
        for (const auto &c : callees) {
            Path sub = worst(c);
            if (!sub.bounded) {
                p.bounded = false;
            }
            p.problems.insert(p.problems.end(), sub.problems.begin(), sub.problems.end());
            if (sub.bytes >= deepest.bytes) {
                deepest = std::move(sub);
            }
        }
        active_.pop_back();
        p.bytes = own + deepest.bytes;
        p.chain.push_back(f.name + " (" + std::to_string(own) + ")");
        p.chain.insert(p.chain.end(), deepest.chain.begin(), deepest.chain.end());
        std::sort(p.problems.begin(), p.problems.end());
        p.problems.erase(std::unique(p.problems.begin(), p.problems.end()), p.problems.end());
        if (active_.empty() || p.bounded) {
            memo_[id] = p;
        }
        return p;
    }

    std::vector<std::string> assumed_used;

  private:
    std::string name_of(const std::string &id) const {
        const auto it = g_.functions().find(id);
        return it == g_.functions().end() ? id : it->second.name;
    }

    std::uint32_t assumed(const Function &f) {
        for (const auto &a : o_.assumed) {
            if (std::regex_match(f.name, a.name)) {
                note(f.name + ": " + std::to_string(a.bytes) + " bytes assumed (" + a.why + ")");
                return a.bytes;
            }
        }
        constexpr std::uint32_t kDefault = 64;
        note(f.name + ": " + std::to_string(kDefault) +
             " bytes assumed (no stack data; default figure for a leaf library routine)");
        return kDefault;
    }
    void note(const std::string &s) {
        if (std::find(assumed_used.begin(), assumed_used.end(), s) == assumed_used.end()) {
            assumed_used.push_back(s);
        }
    }

    const CallGraph &g_;
    const Options &o_;
    std::map<std::string, Path> memo_;
    std::vector<std::string> active_;
};

}  // namespace

Report analyse(const CallGraph &given, const Options &options) {
    CallGraph graph = given;
    for (const auto &[caller, callee] : options.asm_calls) {
        graph.add_call(caller, callee);
    }
    Analyser a(graph, options);
    Report r;

    for (const auto &root : options.roots) {
        const std::string id = graph.find(root);
        if (id.empty()) {
            r.problems.push_back("thread root " + root + " not found");
            r.bounded = false;
            continue;
        }
        Path p = a.worst(id);
        if (r.thread.chain.empty() || p.bytes > r.thread.bytes) {
            r.thread = p;  // on a tie the first root (the reset handler) shows the path
        }
        r.bounded = r.bounded && p.bounded;
        r.problems.insert(r.problems.end(), p.problems.begin(), p.problems.end());
    }

    // Worst handler of each preemption level.
    struct Level {
        int priority;
        std::uint32_t bytes = 0;
        std::string handler;
        bool uses_fp = false;
    };
    std::map<int, Level> levels;
    for (const auto &irq : options.interrupts) {
        const std::string id = graph.find(irq.handler);
        if (id.empty()) {
            r.problems.push_back("interrupt handler " + irq.handler + " not found");
            r.bounded = false;
            continue;
        }
        Path p = a.worst(id);
        r.bounded = r.bounded && p.bounded;
        r.problems.insert(r.problems.end(), p.problems.begin(), p.problems.end());
        r.handlers.emplace_back(irq.handler, p);
        Level &l = levels[irq.preempt_priority];
        l.priority = irq.preempt_priority;
        if (p.bytes >= l.bytes) {
            l.bytes = p.bytes;
            l.handler = irq.handler;
            l.uses_fp = irq.uses_fp;
        }
    }

    // Nesting: a handler is preempted only by a strictly more urgent level, so
    // a chain visits levels from the least urgent to the most urgent. Try every
    // subset; the thread code is FP code (the driver computes in float), so
    // the frame stacked on top of it carries the FP context.
    std::vector<Level> order;
    order.reserve(levels.size());
    for (const auto &[prio, l] : levels) {
        order.push_back(l);
    }
    std::sort(order.begin(), order.end(),
              [](const Level &x, const Level &y) { return x.priority > y.priority; });
    const std::size_t n = order.size();
    for (std::uint32_t mask = 1; mask < (1U << n); ++mask) {
        std::uint32_t bytes = 0;
        bool below_fp = true;  // the thread
        std::string text = "thread";
        for (std::size_t i = 0; i < n; ++i) {
            if ((mask & (1U << i)) == 0) {
                continue;
            }
            const std::uint32_t frame =
                (below_fp ? options.frame_fp : options.frame_basic) + options.frame_align;
            bytes += frame + order[i].bytes;
            text += " -> [frame " + std::to_string(frame) + "] " + order[i].handler + " (" +
                    std::to_string(order[i].bytes) + ", priority " +
                    std::to_string(order[i].priority) + ")";
            below_fp = order[i].uses_fp;
        }
        if (bytes > r.interrupt_bytes) {
            r.interrupt_bytes = bytes;
            r.interrupt_chain = text;
        }
    }

    r.total = r.thread.bytes + r.interrupt_bytes;
    r.assumed_used = a.assumed_used;
    std::sort(r.problems.begin(), r.problems.end());
    r.problems.erase(std::unique(r.problems.begin(), r.problems.end()), r.problems.end());
    return r;
}

Options firmware_options() {
    Options o;
    // Priorities as main and the board set them (grouping 2: preemption
    // priority in the top two bits): the tick at 2, the radio line at 1, the
    // UART at 0, so the deepest nesting is thread -> tick -> radio -> UART.
    // The reset handler is assembly: it calls these, unseen by the compiler.
    o.asm_calls = {{"Reset_Handler", "SystemInit"},
                   {"Reset_Handler", "__libc_init_array"},
                   {"Reset_Handler", "main"}};
    o.interrupts = {
        {"TIM2_IRQHandler", 2, false},
        {"EXTI4_IRQHandler", 1, false},
        {"USART1_IRQHandler", 0, false},
    };
    const std::string driver_ops =
        "__si4438_(reset|sync_id_set|sync_id_get|preamble_size_set|preamble_size_get|pa_level_set|"
        "freq_set|mode_set|state_get|rssi_read|data_send|data_recv|ioctl)";
    const std::string board_bindings =
        "spi_recv_byte|spi_send_byte|wexra_irq_pin_get|wexra_sdn_pin_set|wexra_sel_pin_set|"
        "delay_ms|delay_us|radio_cpu_lock|radio_cpu_unlock";
    auto rule = [](const std::string &caller, const std::string &target) {
        return IndirectRule{std::regex(caller), std::regex(target), caller + " -> " + target};
    };
    // First matching rule wins; a caller matches by name or by source file.
    o.indirect = {
        // The radio interface: each wrapper calls its own slot of the driver's
        // function table; the slots hold these operations.
        rule("radio_reset", "__si4438_reset"),
        rule("radio_id_set", "__si4438_sync_id_set"),
        rule("radio_id_get", "__si4438_sync_id_get"),
        rule("radio_preamble_length_set", "__si4438_preamble_size_set"),
        rule("radio_preamble_length_get", "__si4438_preamble_size_get"),
        rule("radio_tx_power_set", "__si4438_pa_level_set"),
        rule("radio_freq_set", "__si4438_freq_set"),
        rule("radio_mode_set", "__si4438_mode_set"),
        rule("radio_state_get", "__si4438_state_get"),
        rule("radio_cur_rssi_get", "__si4438_rssi_read"),
        rule("radio_data_send", "__si4438_data_send"),
        rule("radio_data_recv", "__si4438_data_recv"),
        rule("radio_ioctl", "__si4438_ioctl"),
        // The five interrupt slots are null for this driver (the wrappers refuse).
        rule("radio_dio[0-9]_irq_func", "$^"),
        // Anything else in the radio interface: any slot of the table.
        rule("radio_.*|radio\\.cpp", driver_ops),
        // The driver reaches the board only through its four binding tables.
        rule("si4438\\.cpp|__si4438_.*|radio_si4438_init", board_bindings),
        // The radio line's handler calls the hook the bridge registered.
        rule("EXTI4_IRQHandler", "__radio_recv_int_handle"),
        // The key lines would call the key hooks (empty registration on this board).
        rule("EXTI9_5_IRQHandler", "__key2_int_handle|__key3_int_handle"),
        // Run-time start-up: static constructors of the image (none call back into the firmware).
        rule("__libc_init_array|Reset_Handler", "$^"),
    };
    auto assume = [](const std::string &re, std::uint32_t bytes, const std::string &why) {
        return Assumed{std::regex(re), bytes, why};
    };
    o.assumed = {
        assume("puts|fputs|putchar", 160,
               "newlib-nano puts: _puts_r, __sfvwrite_r, __sinit on first use, then the "
               "firmware's fputc"),
        assume("printf|vprintf|iprintf|_printf_r|_vfprintf_r|_vfiprintf_r", 560,
               "newlib-nano printf family with float formatting: _vfprintf_r, _printf_float, "
               "_dtoa_r and their buffers"),
        assume("memcpy|memset|memmove|strlen|strcmp|__aeabi_mem.*", 16,
               "newlib string routines: leaf, a few saved registers"),
        assume("ceil|ceilf|floor|floorf", 24, "newlib math leaf"),
        assume("__aeabi_.*|__.*(sf|df|si|di)[0-9]?", 32, "libgcc arithmetic helper: leaf"),
        assume("__libc_init_array", 16, "newlib start-up: calls the static constructors"),
    };
    return o;
}

std::string size_summary(const std::string &size_output) {
    std::istringstream in(size_output);
    std::string line;
    std::getline(in, line);  // header
    std::ostringstream out;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        unsigned long text = 0, data = 0, bss = 0;
        if (!(f >> text >> data >> bss)) {
            continue;
        }
        out << "flash (text + data): " << text + data << " bytes of 524288\n"
            << "static RAM (data + bss): " << data + bss << " bytes of 131072\n";
    }
    return out.str();
}

std::string format(const Report &r, const Options &o, const std::string &size_text) {
    std::ostringstream out;
    out << "== wexra-bridge target image\n";
    if (!size_text.empty()) {
        out << size_text;
    }
    out << "\n== worst-case stack\n";
    out << "thread (deepest path from " << o.roots.front() << "/" << o.roots.back()
        << "): " << r.thread.bytes << " bytes\n";
    for (const auto &c : r.thread.chain) {
        out << "    " << c << "\n";
    }
    out << "handlers:\n";
    for (const auto &[h, p] : r.handlers) {
        out << "  " << h << ": " << p.bytes << " bytes\n";
        for (const auto &c : p.chain) {
            out << "      " << c << "\n";
        }
    }
    out << "worst interrupt nesting: " << r.interrupt_bytes << " bytes\n  " << r.interrupt_chain
        << "\n";
    out << "indirect calls resolved as:\n";
    for (const auto &rule : o.indirect) {
        out << "  " << rule.text << "\n";
    }
    if (!r.assumed_used.empty()) {
        out << "functions without stack data (assumed):\n";
        for (const auto &a : r.assumed_used) {
            out << "  " << a << "\n";
        }
    }
    for (const auto &p : r.problems) {
        out << "PROBLEM: " << p << "\n";
    }
    out << "total worst case: " << r.total << " bytes of " << o.stack_limit << " ("
        << (r.ok(o.stack_limit) ? "fits" : (r.bounded ? "DOES NOT FIT" : "UNBOUNDED")) << ")\n";
    return out.str();
}

}  // namespace stack_report
