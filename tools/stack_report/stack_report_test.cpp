// The stack report on small call graphs written the way GCC writes them.
#include <gtest/gtest.h>

#include "stack_report.h"

namespace {

using stack_report::CallGraph;
using stack_report::Options;

// The label packs signature, source position and frame size into one quoted string, separated by a
// literal backslash and n; the real newline only ends the record. With 16 bytes for main the label
// reads int main()\nx.cpp:1:1\n16 bytes (static).
std::string node(const std::string &title, const std::string &sig, int bytes,
                 const std::string &kind = "static") {
    return "node: { title: \"" + title + "\" label: \"" + sig + "\\nx.cpp:1:1\\n" +
           std::to_string(bytes) + " bytes (" + kind + ")\" }\n";
}
// A callee defined elsewhere: an ellipse whose label has no byte count and no signature, so the
// title is the only place its name appears.
std::string ext(const std::string &title) {
    return "node: { title: \"" + title +
           "\" label: \")\\n/usr/include/newlib/stdio.h:200:5\" shape : ellipse }\n";
}
// Both ends are node titles, so a static function must be given with its file prefix or the edge
// will not meet its node.
std::string edge(const std::string &a, const std::string &b) {
    return "edge: { sourcename: \"" + a + "\" targetname: \"" + b + "\" label: \"x.cpp:2:2\" }\n";
}

// A miniature of the firmware: main -> bridge -> wrapper -(table)-> driver ops
// -(bindings)-> board; three handlers at the firmware's priorities.
CallGraph firmware_like() {
    CallGraph g;
    g.add_ci("graph: { title: \"main.cpp\"\n" + node("Reset_Handler", "void Reset_Handler()", 8) +
             edge("Reset_Handler", "main") + node("main", "int main()", 16) +
             edge("main", "_Z20demo_wexra_int_entryP9radio_dev") + "}\n");
    // radio_data_send is an external ellipse here and gets its real node, 8 bytes, from the next
    // graph. The expected sums count those 8 bytes, so a later definition has to replace the
    // external entry.
    g.add_ci(
        "graph: { title: \"demo.cpp\"\n" +
        node("_Z20demo_wexra_int_entryP9radio_dev", "void demo_wexra_int_entry(radio_dev*)", 280) +
        edge("_Z20demo_wexra_int_entryP9radio_dev", "_Z15radio_data_sendP9radio_devPhh") +
        ext("_Z15radio_data_sendP9radio_devPhh") + "}\n");
    // GCC draws a call through a pointer as an edge to this shared placeholder title. The graphs
    // added after this one use the edge without declaring the node again.
    g.add_ci("graph: { title: \"radio.cpp\"\n" +
             node("_Z15radio_data_sendP9radio_devPhh",
                  "int radio_data_send(radio_dev*, uint8_t*, uint8_t)", 8) +
             "node: { title: \"__indirect_call\" label: \"Indirect Call Placeholder\" shape : "
             "ellipse }\n" +
             edge("_Z15radio_data_sendP9radio_devPhh", "__indirect_call") + "}\n");
    // The receive operation is deliberately deeper (56) than the send operation (40). If the
    // indirect call in radio_data_send could reach either of them, the thread path would come out
    // 16 bytes too high.
    g.add_ci(
        "graph: { title: \"si4438.cpp\"\n" +
        node("si4438.cpp:_ZL18__si4438_data_sendPvPhh",
             "int __si4438_data_send(void*, uint8_t*, uint8_t)", 40) +
        edge("si4438.cpp:_ZL18__si4438_data_sendPvPhh", "__indirect_call") +
        node("si4438.cpp:_ZL18__si4438_data_recvPvPhS0_",
             "int __si4438_data_recv(void*, uint8_t*, uint8_t*)", 56) +
        edge("si4438.cpp:_ZL18__si4438_data_recvPvPhS0_", "__indirect_call") +
        node("si4438.cpp:_ZL17__si4438_freq_setPvj", "int __si4438_freq_set(void*, uint32_t)", 24) +
        "}\n");
    // Of the two board leaves the larger, 12 bytes, decides the expected sums; the 4 bytes of
    // delay_us are not added to it, since sibling calls reuse the same stack.
    g.add_ci("graph: { title: \"board.cpp\"\n" +
             node("_Z13spi_send_byteh", "void spi_send_byte(uint8_t)", 12) +
             node("_Z8delay_ust", "void delay_us(uint16_t)", 4) +
             node("TIM2_IRQHandler", "void TIM2_IRQHandler()", 20) +
             node("USART1_IRQHandler", "void USART1_IRQHandler()", 28) +
             node("EXTI4_IRQHandler", "void EXTI4_IRQHandler()", 8) +
             edge("EXTI4_IRQHandler", "__indirect_call") + "}\n");
    // No edge leads to this hook by name. It is reached through the indirect call of
    // EXTI4_IRQHandler, and continues through a second indirect call into the receive operation.
    g.add_ci("graph: { title: \"demo2.cpp\"\n" +
             node("demo.cpp:_ZL23__radio_recv_int_handlev", "void __radio_recv_int_handle()", 16) +
             edge("demo.cpp:_ZL23__radio_recv_int_handlev", "_Z15radio_data_recvP9radio_devPhS1_") +
             node("_Z15radio_data_recvP9radio_devPhS1_",
                  "int radio_data_recv(radio_dev*, uint8_t*, uint8_t*)", 8) +
             edge("_Z15radio_data_recvP9radio_devPhS1_", "__indirect_call") + "}\n");
    return g;
}

TEST(StackReport, ThreadPathFollowsTablesAndBindingsToTheDeepestLeaf) {
    const Options o = stack_report::firmware_options();
    const auto r = stack_report::analyse(firmware_like(), o);
    // An unbounded result would make the byte counts below meaningless, so the test stops here and
    // prints the whole report, problems included.
    ASSERT_TRUE(r.bounded) << stack_report::format(r, o, "");
    // Reset 8 + main 16 + bridge 280 + wrapper 8 + its slot's operation (send
    // 40, not the deeper recv of another slot) + spi 12.
    EXPECT_EQ(r.thread.bytes, 8U + 16 + 280 + 8 + 40 + 12);
    // Guards the indexing below: the chain is caller first, so index 4 is the driver operation and
    // index 5 the leaf under it.
    ASSERT_GE(r.thread.chain.size(), 6U);
    EXPECT_EQ(r.thread.chain[4], "__si4438_data_send (40)");
    EXPECT_EQ(r.thread.chain[5], "spi_send_byte (12)");
}

TEST(StackReport, CallsMadeFromAssemblyAreAdded) {
    Options o = stack_report::firmware_options();
    CallGraph g;
    // A naked reset handler: GCC sees no call in it.
    g.add_ci(node("Reset_Handler", "void Reset_Handler()", 0) + node("main", "int main()", 40) +
             node("SystemInit", "void SystemInit()", 16));
    // The larger callee counts, not the sum: 0 + 40 for main, without the 16 of SystemInit.
    EXPECT_EQ(stack_report::analyse(g, o).thread.bytes, 40U);
    // The default roots include main, which would give 40 on its own. With Reset_Handler as the
    // only root, the 40 bytes can come only through the assembly call.
    o.roots = {"Reset_Handler"};
    const auto r = stack_report::analyse(g, o);
    EXPECT_EQ(r.thread.bytes, 40U);
    EXPECT_EQ(r.thread.chain.front(), "Reset_Handler (0)");
    // The counter-check: without the declared calls Reset_Handler is a leaf, and its own frame of
    // 0 is all that remains.
    o.asm_calls.clear();
    EXPECT_EQ(stack_report::analyse(g, o).thread.bytes, 0U);
}

TEST(StackReport, InterruptNestingAddsFramesAndTheWorstHandlerPerLevel) {
    const Options o = stack_report::firmware_options();
    const auto r = stack_report::analyse(firmware_like(), o);
    // EXTI4: 8 + hook 16 + wrapper 8 + recv 56 + spi 12 = 100; USART1: 28.
    const std::uint32_t exti4 = 8 + 16 + 8 + 56 + 12;
    const std::uint32_t usart1 = 28;
    // thread -> [104 + 4] tick (20) -> [32 + 4] radio line -> [32 + 4] UART,
    // each level pre-empting the one below it.
    EXPECT_EQ(r.interrupt_bytes, 108U + 20 + 36 + exti4 + 36 + usart1);
    const std::size_t tick = r.interrupt_chain.find("TIM2_IRQHandler");
    const std::size_t radio = r.interrupt_chain.find("EXTI4_IRQHandler");
    const std::size_t uart = r.interrupt_chain.find("USART1_IRQHandler");
    // npos is the largest size_t, so a handler absent from the chain could still satisfy the order
    // checks below. These assertions rule that out first.
    ASSERT_NE(tick, std::string::npos);
    ASSERT_NE(radio, std::string::npos);
    ASSERT_NE(uart, std::string::npos);
    EXPECT_LT(tick, radio);
    EXPECT_LT(radio, uart);
    EXPECT_EQ(r.total, r.thread.bytes + r.interrupt_bytes);
    // The thread's 364 bytes plus 328 for interrupts make 692. The limit is inclusive, so 692
    // itself would pass and 691 must fail.
    EXPECT_TRUE(r.ok(1024));
    EXPECT_FALSE(r.ok(r.total - 1));
}

TEST(StackReport, LibraryFunctionsGetTheirDocumentedAssumedFigure) {
    const Options o = stack_report::firmware_options();
    CallGraph g;
    // main calls three functions without stack data, one of them with a name that belongs to no
    // library. It still has to get a figure (64) instead of counting as zero.
    g.add_ci(node("main", "int main()", 16) + edge("main", "printf") + ext("printf") +
             edge("main", "__aeabi_f2d") + ext("__aeabi_f2d") + edge("main", "mystery") +
             ext("mystery"));
    const auto r = stack_report::analyse(g, o);
    // The three calls are siblings, so only the deepest adds to main: 16 + 560 = 576. The other
    // two do not affect the total, yet their assumptions must still be listed in the report.
    EXPECT_EQ(r.thread.bytes, 16U + 560);
    const std::string text = stack_report::format(r, o, "");
    EXPECT_NE(text.find("printf: 560 bytes assumed"), std::string::npos);
    EXPECT_NE(text.find("__aeabi_f2d: 32 bytes assumed"), std::string::npos);
    EXPECT_NE(text.find("mystery: 64 bytes assumed"), std::string::npos);
}

TEST(StackReport, WhatCannotBeBoundedFailsTheReport) {
    struct Case {
        const char *what;
        std::string ci;
        const char *problem;
    };
    // Each graph has a single cause of unboundedness, and the expected text names the function at
    // fault. The recursion case also checks that the cycle is written with readable names, closing
    // on the function it started from.
    const std::vector<Case> cases = {
        {"recursion",
         node("main", "int main()", 8) + edge("main", "_Z1av") + node("_Z1av", "void a()", 8) +
             edge("_Z1av", "_Z1bv") + node("_Z1bv", "void b()", 8) + edge("_Z1bv", "_Z1av"),
         "recursion: a -> b -> a"},
        {"indirect call without a rule",
         node("main", "int main()", 8) + edge("main", "__indirect_call"),
         "main: indirect call that no rule covers"},
        {"unbounded dynamic frame", node("main", "int main()", 8, "dynamic"),
         "main: stack frame of unbounded dynamic size"},
    };
    const Options o = stack_report::firmware_options();
    for (const auto &c : cases) {
        // Each case defines its own main, so a fresh graph keeps the calls of one case out of the
        // next.
        CallGraph g;
        g.add_ci(c.ci);
        const auto r = stack_report::analyse(g, o);
        EXPECT_FALSE(r.bounded) << c.what;
        // The frames here are a few bytes against a limit of 1048576, so ok() can fail only
        // through the bounded flag, not through size.
        EXPECT_FALSE(r.ok(1 << 20)) << c.what;
        const std::string text = stack_report::format(r, o, "");
        EXPECT_NE(text.find(c.problem), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find("UNBOUNDED"), std::string::npos) << c.what;
    }
}

TEST(StackReport, SuFileFillsFramesTheGraphLacks) {
    CallGraph g;
    // The graph knows foo only by its mangled title, while the .su line below gives the plain
    // signature int foo(int). The two must be matched for the frame to land on the right function.
    g.add_ci(node("main", "int main()", 8) + edge("main", "_Z3fooi") + ext("_Z3fooi"));
    // foo's own graph is missing, its .su line is there.
    g.add_su("foo.cpp:3:5:int foo(int)\t24\tstatic\n");
    Options o = stack_report::firmware_options();
    o.roots = {"main"};
    const auto r = stack_report::analyse(g, o);
    // An empty list shows that the 24 bytes came from the .su line and not from an assumed library
    // figure.
    EXPECT_TRUE(r.assumed_used.empty());
    EXPECT_EQ(r.thread.bytes, 8U + 24);
}

TEST(StackReport, SizeSummaryAddsTheBerkeleyColumns) {
    const std::string s = stack_report::size_summary(
        "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
        "  12000\t    100\t   3000\t  15100\t   3afc\twexra-bridge.elf\n");
    // data counts on both sides, because initialised variables occupy RAM and their start values
    // are kept in flash: 12000 + 100 = 12100 here, and 100 + 3000 = 3100 below.
    EXPECT_NE(s.find("flash (text + data): 12100 bytes"), std::string::npos);
    EXPECT_NE(s.find("static RAM (data + bss): 3100 bytes"), std::string::npos);
}

}  // namespace
