#pragma once
// A workspace with one registered Git project, the workshop "atelier-vorlane",
// and the stand-in local model server as OLLAMA_HOST: what every desktop
// consultation test starts from.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {

class Workshop : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", stub_.host());
        ws_ = config::Workspace{root()};
        ASSERT_TRUE(ws_.ensure());
        register_project("atelier-vorlane", "Atelier du test", project_.path());
    }

    void register_project(const std::string& id, const std::string& name, const std::filesystem::path& dir) {
        projects::ProjectProfile p;
        p.id = id;
        p.name = name;
        p.local_path = dir.string();
        ASSERT_TRUE(projects::save(ws_, p));
    }

    // The codes of a run's journal events (of one component when given), in order.
    std::vector<std::string> journal_codes(const std::string& run, const std::string& component = "") const {
        std::vector<std::string> codes;
        diagnostics::for_each_event(ws_, [&](diagnostics::DiagnosticEvent&& e) {
            if (e.run_id == run && (component.empty() || e.component == component)) codes.push_back(e.code);
        });
        return codes;
    }

    testing::OllamaStub stub_;
    testing::TempGitRepo project_;
    config::Workspace ws_;
};

}  // namespace vorlane::desktop
