/*
 * Builds and drives the launcher's application state: the settings at start and the client's
 * detected language, the textures uploaded at creation, and the background jobs behind the
 * buttons. start_startup_work decodes the icon and logo and rasterises the fonts ahead, and create
 * joins the logo, uploads three textures and builds the state through start and startup_settings.
 * Each frame, logic polls the running job's channel, and draw hands window_frame the backdrop, the
 * site base and a body callback. Every button's job goes through start_job. poll_jobs acts on the
 * newest report; on Ready it relocates the launcher, applies a pending language, saves the
 * settings and starts the game if Play began the job.
 */
#include "ui/launcher_app.h"

#include "core/ascii.h"
#include "core/client_folder.h"
#include "core/log.h"
#include "core/relocate.h"
#include "core/utf8_path.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "ui/assets.h"
#include "ui/body.h"
#include "ui/frame.h"
#include "ui/theme.h"
#include "ui/textures.h"

#include <system_error>
#include <utility>

namespace vorn::ui {
namespace {

// A remembered game_exe with this file name, ASCII case ignored, is dropped by startup_settings
// and searched for again.
constexpr std::string_view STALE_GAME_EXE_NAME = "l2_bin.exe";
// Errors of launch_game; the {} takes the executable's display path.
constexpr char GAME_EXE_NOT_FOUND_AT[] = "game executable not found at {}";
constexpr char GAME_EXE_NO_PARENT[] = "game executable has no parent directory";
constexpr char FAILED_TO_START[] = "failed to start {}";
// Log lines of poll_jobs; `{:#}` lets the error's own formatter choose its alternate form.
constexpr char LOG_MOVED[] = "launcher moved to {}";
constexpr char LOG_COPIED[] = "launcher copied to {}, original left behind";
constexpr char LOG_MOVE_FAILED[] = "could not move launcher into the game folder: {:#}";
constexpr char LOG_LANGUAGE_FAILED[] = "language switch failed: {}";
constexpr char LOG_SAVE_FAILED[] = "could not persist config: {:#}";
constexpr char LOG_JOB_VANISHED[] = "the job ended without reporting its outcome";

// The launcher's look on both styles, once each. The window draws with the
// dark one: Linux gives no theme preference that a program can read reliably.
Result<void> apply_theme_to_both_styles(CreationContext& context) {
    Style dark = default_dark_style();
    apply_theme(dark);
    Style light = default_light_style();
    apply_theme(light);
    // Made current before the fonts are built, and copied into ImGui's own style by map_to_imgui.
    set_current_style(dark);
    map_to_imgui(dark, ImGui::GetStyle());
    // A failure to build the fonts fails create before any state exists.
    return build_launcher_fonts(context, dark.text_styles);
}

// The fonts apply_theme_to_both_styles makes, made ahead.
Result<std::unique_ptr<ImFontAtlas>> themed_fonts(float pixel_scale) {
    // Repeats the dark style and theme so the sizes agree with those apply_theme_to_both_styles
    // builds fonts from; it sets no current style and touches no ImGui style, so it can run with
    // no window.
    Style dark = default_dark_style();
    apply_theme(dark);
    return prepare_font_atlas(launcher_font_sizes(dark.text_styles), dark.text_styles.body, pixel_scale);
}

// Fonts made ahead are rasterised at this scale; a window on a scaled monitor
// makes its own once it knows the scale.
constexpr float LIKELY_PIXEL_SCALE = 1.0f;

// Compares only the file name's display form: a path ending in "L2_BIN.EXE" counts as stale.
bool is_stale_game_exe(const std::filesystem::path& exe) {
    return equal_ignoring_ascii_case(path_display(exe.filename()), STALE_GAME_EXE_NAME);
}

// The built-in logo, decoded; the executable's pages of it are given back once read.
Result<RgbaImage> built_in_logo() {
    auto logo = logo_image(embedded_logo_png());
    // The pages are released after the decode has finished reading them; the returned image holds
    // its own pixels.
    platform::release_read_only_pages(embedded_logo_png().data(), embedded_logo_png().size());
    return logo;
}

// Any container with contiguous data(); the caller supplies the matching width and height.
template <typename Pixels>
Result<Texture> upload(const Pixels& pixels, int width, int height) {
    return Texture::upload(pixels.data(), width, height);
}

}  // namespace

WindowOptions launcher_window_options() {
    WindowOptions options;
    options.inner_size = std::array<float, 2>{900.0f, 520.0f};
    options.resizable = false;
    // Goes with the all-zero clear_color below: only what window_frame draws is painted.
    options.transparent = true;
    options.decorations = false;
    return options;
}

// Looks for GAME_EXE_NAME, whereas LauncherApp::game_running looks for services.game_process.
bool is_game_running() { return platform::process_running(GAME_EXE_NAME); }

Config startup_settings(const std::optional<std::filesystem::path>& launcher_dir) {
    if (launcher_dir && holds_client(*launcher_dir)) {
        // The launcher sits inside a client folder: that folder is the install folder.
        Config settings = Config::load_quiet();
        // In the portable case the saved install_dir is overridden by the launcher's own folder
        // and the game executable is searched for there again; the save's result is dropped.
        settings.install_dir = *launcher_dir;
        settings.game_exe = find_game_exe(*launcher_dir);
        (void)settings.save();
        return settings;
    }
    Config settings = Config::load();
    // The remembered executable is kept only when set, a regular file, and not the stale name;
    // otherwise a fresh search in install_dir, possibly finding none, is stored and saved.
    const bool keep = settings.game_exe && names_regular_file(*settings.game_exe) && !is_stale_game_exe(*settings.game_exe);
    if (!keep) {
        settings.game_exe = find_game_exe(settings.install_dir);
        (void)settings.save();
    }
    return settings;
}

std::unique_ptr<LauncherApp> LauncherApp::start(const std::optional<std::filesystem::path>& launcher_dir,
                                                AppServices services) {
    auto app = std::make_unique<LauncherApp>(startup_settings(launcher_dir), std::move(services));
    // Not saved here: the next save of the settings writes it.
    if (app->settings.game_exe && app->settings.game_exe->has_parent_path()) {
        app->detected_language = detect_language(app->settings.game_exe->parent_path());
        // When no language is detected, the saved language stays.
        if (app->detected_language) app->settings.language = std::string(language_code(*app->detected_language));
    }
    return app;
}

// `job` on a thread of its own, or, where no thread can be had, where its
// result is asked for.
template <typename Job>
auto ahead(Job job) {
    // std::async throws std::system_error when no thread can be started; the deferred launch then
    // runs the job on the thread that first calls get or wait on the future.
    try {
        return std::async(std::launch::async, job);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, job);
    }
}

StartupWork start_startup_work() {
    use_large_blocks_in_the_toolkit();
    StartupWork work;
    work.icon = ahead([]() -> Result<StartupWork::Icon> {
        auto icon = window_icon();
        // A failed icon is passed on as the future's error; images are built only from a loaded
        // icon.
        if (!icon) return std::move(icon).error();
        auto images = window_icon_images(*icon);
        return StartupWork::Icon{std::move(*icon), std::move(images)};
    });
    work.logo = ahead(built_in_logo);
    work.fonts = ahead([] { return themed_fonts(LIKELY_PIXEL_SCALE); });
    return work;
}

PreparedFonts StartupWork::prepared_fonts() {
    // Captures `this`, so the StartupWork must outlive the shell's use of the returned callable.
    return [this]() -> std::unique_ptr<ImFontAtlas> {
        // The future is invalid once get has been called, so a second call yields no atlas and the
        // window makes its own fonts.
        if (!fonts.valid()) return nullptr;
        auto atlas = fonts.get();
        if (!atlas) return nullptr;
        return std::move(*atlas);
    };
}

Result<std::unique_ptr<App>> LauncherApp::create(CreationContext& context, std::future<Result<RgbaImage>>* logo_work) {
    // The theme and fonts come first; a failure returns before any state is built.
    if (auto themed = apply_theme_to_both_styles(context); !themed) return std::move(themed).error();

    std::optional<std::filesystem::path> launcher_dir;
    // No launcher_dir when the executable's path is unknown or has no parent.
    if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) launcher_dir = exe->parent_path();
    AppServices services;
    // Jobs receive this handle through their ProgressReporter, so a job's report can wake the
    // window.
    services.repaint = context.repaint_handle();
    auto app = start(launcher_dir, std::move(services));

    {
        // An absent or already-consumed future falls back to decoding the built-in logo here.
        auto logo = logo_work && logo_work->valid() ? logo_work->get() : built_in_logo();
        if (!logo) return std::move(logo).error();
        auto logo_texture = upload(logo->rgba, static_cast<int>(logo->width), static_cast<int>(logo->height));
        if (!logo_texture) return std::move(logo_texture).error().context("cannot upload the logo");
        app->logo_texture = std::move(*logo_texture);
    }  // the decoded pixels go as soon as the texture holds them
    // The backdrop and the glass come from built-in pixel arrays with fixed sizes; a failed upload
    // fails create and drops the state built above.
    auto backdrop = upload(backdrop_pixels(), BACKDROP_WIDTH, BACKDROP_HEIGHT);
    if (!backdrop) return std::move(backdrop).error().context("cannot upload the backdrop");
    app->backdrop_texture = std::move(*backdrop);
    auto glass = upload(glass_pixels(), GLASS_WIDTH, GLASS_HEIGHT);
    if (!glass) return std::move(glass).error().context("cannot upload the glass");
    app->glass_texture = std::move(*glass);
    return std::unique_ptr<App>(std::move(app));
}

LauncherApp::LauncherApp(Config settings_, AppServices services_)
    : settings(std::move(settings_)), services(std::move(services_)) {}

void LauncherApp::logic(Frame&) { poll_jobs(); }

void LauncherApp::draw(Frame& frame) {
    FrameContent content;
    // Without a texture, for a state built without a window, window_frame draws no backdrop.
    content.backdrop = backdrop_texture ? backdrop_texture->id() : nullptr;
    content.site_base = services.site.base;
    content.open_url = [](const std::string& address) { platform::open_address(address); };
    // Captures `frame` by reference; window_frame calls body during this call and keeps nothing,
    // so the reference is not used after this frame.
    content.body = [this, &frame](const ImRect& body) { window_body(*this, frame, body); };
    window_frame(frame, content);
}

std::array<float, 4> LauncherApp::clear_color() { return {0.0f, 0.0f, 0.0f, 0.0f}; }

// Uses services.game_process, which tests can replace.
bool LauncherApp::game_running() const { return platform::process_running(services.game_process); }

std::string LauncherApp::archive_url() const { return services.site.url(PATCH_ARCHIVE_PATH); }

void LauncherApp::start_job(JobBody body, std::optional<std::string> archive_url) {
    auto [sender, receiver] = make_job_channel();
    // Replaces any earlier receiver, so an earlier job's reports are no longer heard; that job
    // keeps its own cancel flag, not the new one.
    job_receiver = std::move(receiver);
    cancel_flag = make_cancel_flag();
    // Set at once so the window shows a working phase before the job's first report; any old
    // notice is cleared.
    phase = Phase::connecting();
    notice.reset();
    // The sender goes into the job's reporter; once the job drops it, poll_jobs sees the channel
    // Closed. install_dir is copied at start, so later changes to settings do not reach this job.
    JobContext context{ProgressReporter{std::move(sender), services.repaint}, settings.install_dir,
                       std::move(archive_url), cancel_flag, services.site};
    services.run_job(std::move(body), std::move(context));
}

void LauncherApp::start_play_job() {
    if (game_running()) {
        notice = GAME_ALREADY_RUNNING;
        return;
    }
    // Set before the job starts; poll_jobs launches the game when this job reports Ready and
    // clears the flag on an Error.
    launch_pending = true;
    start_job([](JobContext context) { prelaunch_check(std::move(context)); }, archive_url());
}

void LauncherApp::start_verify_job() {
    if (game_running()) {
        notice = GAME_RUNNING_BEFORE_VERIFY;
        return;
    }
    start_job([](JobContext context) { verify_only_job(std::move(context)); }, std::nullopt);
}

void LauncherApp::start_install_job() {
    if (game_running()) {
        notice = GAME_RUNNING_BEFORE_UPDATE;
        return;
    }
    start_job([](JobContext context) { install_patch_job(std::move(context)); }, archive_url());
}

void LauncherApp::start_update_job() {
    if (game_running()) {
        notice = GAME_RUNNING_BEFORE_UPDATE;
        return;
    }
    start_job([](JobContext context) { verify_and_update_job(std::move(context)); }, archive_url());
}

void LauncherApp::launch_game() {
    if (game_running()) {
        notice = GAME_ALREADY_RUNNING;
        return;
    }
    // Searched again on every launch; the result is stored in settings but not saved here.
    settings.game_exe = find_game_exe(settings.install_dir);
    if (!settings.game_exe) {
        notice = GAME_EXE_MISSING;
        return;
    }
    // By its absolute path: the game starts in its own folder, from which a
    // relative one would lead elsewhere.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::absolute(*settings.game_exe, ec);
    // If the absolute path cannot be formed, the path is used as stored.
    if (ec) exe = *settings.game_exe;
    const std::filesystem::path dir = exe.parent_path();
    if (!dir.empty()) {
        // A client without the language's variants starts with the files it has.
        if (auto applied = apply_language(dir, language_from_code(settings.language));
            !applied && !applied.error().is_not_found()) {
            notice = fmt::format(LANGUAGE_BEFORE_LAUNCH_FAILED, applied.error());
            return;
        }
    }
    Result<void> started = ok();
    // Each check leaves an error in `started`; only a regular file with a parent directory is
    // started, with that directory as its working folder.
    if (!names_regular_file(exe)) started = Error::format(GAME_EXE_NOT_FOUND_AT, path_display(exe));
    else if (dir.empty()) started = Error(GAME_EXE_NO_PARENT);
    else {
        started = platform::start_program(exe, dir);
        // A start the user declined keeps its own error, without the "failed to start" context.
        if (!started && !platform::is_start_error(started.error(), platform::StartError::Declined))
            started.error().context(FAILED_TO_START, path_display(exe));
    }
    if (!started) {
        notice = fmt::format("{:#}", started.error());
        return;
    }
    // A successful start clears any notice, including one set by poll_jobs just before.
    notice.reset();
}

void LauncherApp::poll_jobs() {
    // No job listened to: the phase and the notice stay as they are.
    if (!job_receiver) return;
    std::optional<Phase> newest;
    RecvStatus status = RecvStatus::Empty;
    // Drains every waiting report and keeps only the last; earlier reports received in the same
    // frame are never shown. `status` records why the draining stopped.
    while (true) {
        TryRecv<Phase> received = job_receiver->try_recv();
        if (!received) {
            status = received.status;
            break;
        }
        newest = std::move(received.message);
    }
    // Every sender is gone and no last report came: the job's thread ended
    // early. Waiting would keep the window in a working phase for good.
    if (status == RecvStatus::Closed && (!newest || newest->is_working())) {
        log::app().warn(LOG_JOB_VANISHED);
        newest = Phase::error(JOB_ENDED_WITHOUT_RESULT);
    }
    if (!newest) return;

    // The receiver is dropped first, so later frames no longer poll this job.
    if (newest->is<Phase::Ready>()) {
        settings.game_exe = find_game_exe(settings.install_dir);
        job_receiver.reset();

        // A known launcher file is relocated directly; otherwise relocate_to_install_dir finds the
        // launcher itself.
        auto relocation = services.launcher_file ? relocate_executable(*services.launcher_file, settings.install_dir)
                                                 : relocate_to_install_dir(settings.install_dir);
        // A failed relocation is only logged and shown; the rest of the Ready handling still runs.
        if (!relocation) {
            log::app().warn(LOG_MOVE_FAILED, relocation.error());
            notice = RELOCATION_FAILED;
        } else {
            switch (relocation->kind) {
                case Relocation::Kind::NotNeeded:
                    notice = RELOCATION_NOT_NEEDED;
                    break;
                case Relocation::Kind::Moved:
                    log::app().info(LOG_MOVED, path_display(relocation->path));
                    notice = RELOCATION_MOVED;
                    // The system may now name the deleted original; the launcher is this file.
                    services.launcher_file = relocation->path;
                    break;
                // A copy leaves launcher_file unchanged: the running launcher is still the
                // original.
                case Relocation::Kind::Copied:
                    log::app().info(LOG_COPIED, path_display(relocation->path));
                    notice = RELOCATION_COPIED;
                    break;
            }
        }

        // Taken from the executable just searched for; none when the client has no executable.
        const std::optional<std::filesystem::path> system_dir =
            settings.game_exe && settings.game_exe->has_parent_path() ? std::optional(settings.game_exe->parent_path())
                                                                       : std::nullopt;
        // The exchange clears the pending language whatever follows; settings.language takes it
        // even when applying fails or no client is installed, so the save below keeps the choice.
        if (auto language = std::exchange(pending_language, std::nullopt)) {
            settings.language = std::string(language_code(*language));
            if (!system_dir) {
                notice = CLIENT_NOT_INSTALLED;
            } else if (auto applied = apply_language(*system_dir, *language); applied) {
                notice = fmt::format(LANGUAGE_SWITCHED, language_name(*language));
            } else {
                log::app().warn(LOG_LANGUAGE_FAILED, applied.error());
                notice = fmt::format(LANGUAGE_SWITCH_FAILED, applied.error());
            }
        } else if (system_dir) {
            // The archive may have brought the other language's files back.
            (void)apply_language(*system_dir, language_from_code(settings.language));
        }

        // Saved after the language step so the new language and the re-searched game_exe are both
        // written; a failed save is only logged.
        if (auto saved = settings.save(); !saved) log::app().warn(LOG_SAVE_FAILED, saved.error());

        // The flag is cleared before the call, so the game starts once; on success launch_game
        // clears the notice set above.
        if (std::exchange(launch_pending, false)) launch_game();
    } else if (const auto* error = newest->get_if<Phase::Error>()) {
        // An error ends the job: any pending launch and language switch are dropped and the job's
        // message is shown.
        job_receiver.reset();
        launch_pending = false;
        pending_language.reset();
        notice = error->message;
    }
    // Stored for every report, working ones included, so the window always shows the newest phase.
    phase = std::move(*newest);
}

}  // namespace vorn::ui
