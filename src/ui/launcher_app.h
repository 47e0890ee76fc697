#pragma once

#include "core/config.h"
#include "core/http.h"
#include "core/jobs.h"
#include "core/language.h"
#include "core/progress.h"
#include "ui/assets.h"
#include "ui/shell.h"
#include "ui/texture.h"

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

// The application object behind the launcher's window: the live settings, the
// textures, and the running job as the window sees it. The drawing reads
// these fields and calls the operations below; everything runs on the
// window's thread.
namespace vorn::ui {

// Notices of the operations below, shown on the line under the buttons.
inline constexpr char GAME_ALREADY_RUNNING[] = "Lineage II уже запущена на компьютере.";
inline constexpr char GAME_RUNNING_BEFORE_VERIFY[] = "Lineage II запущена! Закройте игру перед проверкой файлов.";
inline constexpr char GAME_RUNNING_BEFORE_UPDATE[] = "Lineage II запущена! Закройте игру перед обновлением файлов.";
inline constexpr char GAME_EXE_MISSING[] = "Исполняемый файл игры (l2.exe) не найден — проверьте папку.";
inline constexpr char LANGUAGE_BEFORE_LAUNCH_FAILED[] = "Не удалось применить язык игры: {}";
inline constexpr char RELOCATION_NOT_NEEDED[] = "Готово к игре! Все файлы проверены и актуальны.";
inline constexpr char RELOCATION_MOVED[] = "Установка завершена. Лаунчер перемещен в папку игры.";
inline constexpr char RELOCATION_COPIED[] = "Установка завершена. Лаунчер скопирован в папку игры.";
inline constexpr char RELOCATION_FAILED[] = "Готово к игре!";
inline constexpr char LANGUAGE_SWITCHED[] = "Язык игры: {}. Он вступит в силу при следующем запуске игры.";
inline constexpr char LANGUAGE_SWITCH_FAILED[] = "Не удалось сменить язык: {}";
inline constexpr char CLIENT_NOT_INSTALLED[] = "Клиент игры не установлен.";
// A job whose thread ended without its last report: the window would
// otherwise wait in a working phase for good.
inline constexpr char JOB_ENDED_WITHOUT_RESULT[] = "Операция прервалась без результата. Попробуйте ещё раз.";

// The archive every job but Verify installs from, below the site's address.
inline constexpr std::string_view PATCH_ARCHIVE_PATH = "/downloads/patch.7z";

// Where LauncherApp reaches beyond itself; tests point each at something of their own.
struct AppServices {
    // The site the jobs talk to.
    Site site = Site::from_build();
    // Wakes the window from a job's thread.
    RepaintHandle repaint;
    // The launcher's own file, when known better than the system knows it;
    // none asks the system. Set after the launcher moved itself.
    std::optional<std::filesystem::path> launcher_file;
    // The executable name that counts as the game running.
    std::string game_process = "l2.exe";
    // Runs a job's body with its context on a thread of its own; tests see
    // here which body and which context each button hands over.
    std::function<void(JobBody, JobContext)> run_job = ::vorn::start_job;
};

// A process named "l2.exe" (ASCII case ignored) runs; a failed listing is "no".
bool is_game_running();

// The settings the window starts with (the portable case and the re-search of
// the game executable), for a launcher whose file lies in `launcher_dir`
// (none: unknown). Saves launcher.json where that is asked for; a failed save
// goes unreported.
Config startup_settings(const std::optional<std::filesystem::path>& launcher_dir);

// The launcher's window: 900 x 520 logical pixels, fixed size, transparent,
// without the system's decorations; the caller adds the icon.
WindowOptions launcher_window_options();

// What the window needs that needs no window, each on a thread of its own
// from the moment it is asked for: the icon and the logo decoded (the logo
// premultiplied, as its texture holds it) and the fonts rasterised at the
// pixel scale most displays have. Each part is joined where it is used.
struct StartupWork {
    // The icon and what the window system is given for it (window_icon_images).
    struct Icon {
        WindowIcon icon;
        std::vector<WindowIcon> images;
    };
    std::future<Result<Icon>> icon;
    std::future<Result<RgbaImage>> logo;
    std::future<Result<std::unique_ptr<ImFontAtlas>>> fonts;

    // Hands the fonts to the shell: none when they could not be made, and
    // the window makes them itself. The work must outlive the run.
    PreparedFonts prepared_fonts();
};
StartupWork start_startup_work();

class LauncherApp : public App {
public:
    // The application creator handed to the window shell. Fails only when the
    // built-in logo does not decode. `logo`: the logo decoded ahead of time;
    // none decodes it here.
    static Result<std::unique_ptr<App>> create(CreationContext& context,
                                               std::future<Result<RgbaImage>>* logo = nullptr);

    // The state at start without textures, for a launcher whose file lies in
    // `launcher_dir` (none: unknown): the settings of startup_settings, then
    // the client's language as its files show it (kept in memory only).
    static std::unique_ptr<LauncherApp> start(const std::optional<std::filesystem::path>& launcher_dir,
                                              AppServices services);

    // The state from its parts, without textures and without reading anything.
    LauncherApp(Config settings, AppServices services);

    void logic(Frame& frame) override;
    void draw(Frame& frame) override;
    std::array<float, 4> clear_color() override;

    // The window's operations on the state.

    // Drains the running job's channel and acts on its newest report.
    void poll_jobs();
    // Starts `body` on a thread of its own with a fresh channel and cancel
    // flag; `archive_url` is none for Verify. The caller asks is_game_running first.
    void start_job(JobBody body, std::optional<std::string> archive_url);
    // The buttons' jobs. Each is refused with its notice while the game runs.
    // Play: the pre-launch check, then the game once it reports Ready.
    void start_play_job();
    // Verify: the verification alone.
    void start_verify_job();
    // Install ("Установить патч", "Повторить"): the archive install alone.
    void start_install_job();
    // Update: the verification with the install behind it. Also what a
    // language switch starts when the client lacks the language's files.
    void start_update_job();
    // Starts the game, or says on the notice line why not.
    void launch_game();
    // The game (AppServices::game_process) runs at this moment.
    bool game_running() const;
    // SITE_BASE followed by the archive's path.
    std::string archive_url() const;

    // The state, by meaning; none of it is shared with a job's thread but
    // the cancel flag and the channel.

    // The three textures; none when built without a window (tests).
    std::optional<Texture> logo_texture;
    std::optional<Texture> backdrop_texture;
    std::optional<Texture> glass_texture;
    // The running job's channel; none when no job is listened to.
    std::optional<JobReceiver> job_receiver;
    Config settings;
    std::optional<std::string> notice;
    // The last report of a job; none before the first job.
    std::optional<Phase> phase;
    CancelFlag cancel_flag = make_cancel_flag();
    // Play started the running job: the game starts when it reports Ready.
    bool launch_pending = false;
    // Switched to once the running job is over.
    std::optional<GameLanguage> pending_language;
    // What the client's files were found to be at start; none when unknown.
    std::optional<GameLanguage> detected_language;
    AppServices services;
};

}  // namespace vorn::ui
