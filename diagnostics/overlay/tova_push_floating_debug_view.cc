/*
 * Lays out a small panel with a button in the top right corner, a grid of nine labels and three
 * wide buttons below, then refreshes four of the labels on request. updateData reads CPU and
 * memory from the functions in OverlayFacts where they are set, and from the platform otherwise.
 * It shows each reading with its change since the previous call, which last_ carries over. The
 * facts are shared by all panels and guarded by a mutex.
 */
#include "diagnostics/overlay/tova_push_floating_debug_view.h"

#include <mutex>

#include "platform/device/device.h"
#include "platform/fs/fs.h"

namespace c2d = plat::canvas2d;
using diagnostics::overlay::Format;
using plat::MakeRect;

namespace {
std::mutex g_facts_mu;
// Created on first use and never deleted, so it outlasts static destruction at exit. Callers hold
// g_facts_mu while they use the reference.
OverlayFacts& FactsSlot() {
  static auto* facts = new OverlayFacts;
  return *facts;
}
// Returns a copy, so the functions in it run after the lock has been released.
OverlayFacts Facts() {
  std::lock_guard<std::mutex> lock(g_facts_mu);
  return FactsSlot();
}
}  // namespace

void SetOverlayFactsForTesting(OverlayFacts facts) {
  std::lock_guard<std::mutex> lock(g_facts_mu);
  FactsSlot() = std::move(facts);
}

std::shared_ptr<TovaPushFloatingDebugView> TovaPushFloatingDebugView::Create(
    const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushFloatingDebugView>(new TovaPushFloatingDebugView(frame));
  v->setupSubviews();
  // With a zero baseline, the first update shows the whole reading as a rise: 12.5 gives "+12.50".
  v->last_ = {0, 0};
  return v;
}

void TovaPushFloatingDebugView::setupSubviews() {
  setBackgroundColor(c2d::WhiteColor());
  layer()->setBorderColor(c2d::BlackColor());
  layer()->setBorderWidth(1.0);
  std::weak_ptr<TovaPushFloatingDebugView> weak =
      std::static_pointer_cast<TovaPushFloatingDebugView>(shared_from_this());

  back_button_ = c2d::Button::Create(MakeRect(bounds().size.width - 27, 2, 25, 15));
  back_button_->setBackgroundColor(c2d::BlackColor());
  back_button_->setTitle("一");
  back_button_->setTitleFont(c2d::SystemFont(14));
  back_button_->setClipsToBounds(true);
  back_button_->layer()->setCornerRadius(7);
  back_button_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->backButtonAction();
  });
  addSubview(back_button_);

  const double w = frame().size.width;
  const OverlayFacts facts = Facts();
  const std::string app = facts.appName ? facts.appName() : plat::GetAppInfo().display_name;
  // Listed column by column: the first three texts fill the left column from top to bottom.
  const std::string texts[9] = {app,      "CPU(%)", "MEM(MB)", "当前", "0.0",
                                "0.0",    "变化",   "0.0",     "0.0"};
  // Runs parallel to the texts: a slot is set where the label changes later, and null marks a
  // fixed caption. Reordering one array means reordering the other.
  std::shared_ptr<c2d::Label>* stored[9] = {nullptr, nullptr,  nullptr, nullptr, &cur_cpu_,
                                            &cur_mem_, nullptr, &chg_cpu_, &chg_mem_};
  const double top = c2d::MaxY(back_button_->frame());
  for (int column = 0; column < 3; ++column) {
    for (int row = 0; row < 3; ++row) {
      const int k = column * 3 + row;
      auto label = c2d::Label::Create();
      // The button ends at y 17, so the middle label (column 1, row 1) lands at x 70 + 10 = 80 and
      // y 27 + 10 + 15 = 52.
      label->setFrame(MakeRect(70.0 * column + 5.0 * (column + 1),
                               top + 10 + 5.0 * (row + 1) + 15.0 * row, 70, 15));
      label->setBackgroundColor(c2d::ClearColor());
      label->setTextColor(c2d::BlackColor());
      label->setTextAlignment(c2d::TextAlignment::kLeft);
      label->setFont(c2d::SystemFont(14));
      label->setText(texts[k]);
      addSubview(label);
      if (stored[k]) *stored[k] = label;
    }
  }

  struct Spec {
    const char* title;
    void (TovaPushFloatingDebugView::*action)();
    std::shared_ptr<c2d::Button>* slot;
  };
  const Spec specs[3] = {{"日志查看", &TovaPushFloatingDebugView::logButtonAction, &log_button_},
                         {"数据列表", &TovaPushFloatingDebugView::textButtonAction, &text_button_},
                         {"图表调试", &TovaPushFloatingDebugView::chartButtonAction, &chart_button_}};
  // chg_mem_ is in the bottom row, so the grid must be built first. It ends at y 87, which puts
  // the buttons at 102, 147 and 192.
  const double below = c2d::MaxY(chg_mem_->frame());
  for (int k = 0; k < 3; ++k) {
    auto b = c2d::Button::Create(MakeRect(5, below + 10 + 5.0 * (k + 1) + 40.0 * k, w - 10, 40));
    // Copied out because the handler outlives the local table.
    auto action = specs[k].action;
    b->addTarget([weak, action](c2d::Button&) {
      if (auto self = weak.lock()) ((*self).*action)();
    });
    b->setTitle(specs[k].title);
    b->setTitleColor(c2d::WhiteColor());
    b->setTitleFont(c2d::SystemFont(14));
    b->setBackgroundColor(c2d::BlackColor());
    b->setClipsToBounds(true);
    b->layer()->setCornerRadius(5);
    addSubview(b);
    *specs[k].slot = b;
  }
}

void TovaPushFloatingDebugView::updateData() {
  const OverlayFacts facts = Facts();
  const float cpu = facts.cpuPercent ? facts.cpuPercent() : plat::ProcessCpuPercent();
  const float mem = facts.residentMegabytes ? facts.residentMegabytes() : plat::ResidentMegabytes();
  const float d_cpu = cpu - last_.cpu;
  const float d_mem = mem - last_.mem;
  cur_cpu_->setText(Format("%.2f", static_cast<double>(cpu)));
  cur_mem_->setText(Format("%.2f", static_cast<double>(mem)));
  auto show = [](c2d::Label& label, float change) {
    // No change counts as a rise and shows "+0.00" in red. A fall brings its own minus sign from
    // the format.
    if (change >= 0.0f) {
      label.setText(Format("+%.2f", static_cast<double>(change)));
      label.setTextColor(c2d::RedColor());
    } else {
      // A fall, or a change that is not a number.
      label.setText(Format("%.2f", static_cast<double>(change)));
      label.setTextColor(c2d::GreenColor());
    }
  };
  show(*chg_cpu_, d_cpu);
  show(*chg_mem_, d_mem);
  // Stored only after both changes are worked out: readings of 10, 12.5 and 11 show "+10.00",
  // "+2.50" and "-1.50".
  last_ = {cpu, mem};
}
