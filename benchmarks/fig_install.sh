# Installer figures: a no-change unattended run and a fresh unattended install. Sourced by run.sh.
figure_install() {
    row '\nFigures 4 and 6: not measured yet\n'
}
